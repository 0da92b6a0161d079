/*
 * Walks a folder tree with several threads that share one stack of folders still to read. `walk`
 * puts the root on the stack, starts the workers and works along with them; each worker takes a
 * folder, lists it, adds its ignore files to the chain of levels, calls its visitor for the
 * entries that remain and puts the subfolders back on the stack. The walk is over when the stack
 * is empty and no worker is reading, or when it is stopped. The shared `Walk` is guarded by its
 * mutex, and `walk` returns only after the active workers have left.
 */
#include "walk/walker.hpp"

#include "runtime/task.hpp"
#include "walk/git_config.hpp"
#include "walk/ignore.hpp"
#include "walk/small_file.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmo::walk {

namespace fs = std::filesystem;

namespace {

// The ignore files of one folder. Folders without any share their parent's level, so a chain
// holds only the folders that add rules.
struct Level {
  // Shared ownership keeps the chain alive for queued subfolders after the folder itself has been
  // read.
  std::shared_ptr<const Level> parent;
  std::size_t offset = 0;  // where a path relative to this folder starts in an absolute path
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
  IgnoreRules exclude;  // info/exclude of the repository whose top this folder is
  bool has_git = false;
  bool any_git = false;  // this folder or one above it is a repository's top
};

// One folder waiting to be read. `level` is that of the folder containing it; its own ignore files
// are added when it is opened.
struct Work {
  std::shared_ptr<const Level> level;
  std::string relative;  // the folder below the root, "" for the root
  std::size_t depth = 0;
};

// Closes the descriptor at the end of the scope. A negative number, from a failed open, is held
// but not closed; copying is barred because two owners would close the same number.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

IgnoreRules read_rules(int dir_fd, const char* name, const fs::path& base) {
  auto text = read_small_file(dir_fd, name);
  return text ? IgnoreRules::parse(*text, base) : IgnoreRules();
}

// The info/exclude rules of the repository whose ".git" (a folder, or a file naming the git
// folder) is in `dir_fd`.
IgnoreRules read_exclude(int dir_fd, const fs::path& folder) {
  struct stat st {};
  if (::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return read_rules(dir_fd, ".git/info/exclude", folder);
  auto link = read_small_file(dir_fd, ".git");
  if (!link || !link->starts_with("gitdir:")) return {};
  std::string_view target(*link);
  target.remove_prefix(7);
  while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r' || target.back() == ' ')) target.remove_suffix(1);
  // An absolute target replaces `folder` in this join, a relative one is taken from it.
  fs::path git_dir = folder / fs::path(target);
  Fd git_fd(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (git_fd.get() < 0) return {};
  // A linked worktree has a git folder of its own, whose "commondir" names the shared one that
  // holds info/exclude. Without that file, or when the shared folder does not open, the git folder
  // itself is used.
  if (auto common = read_small_file(git_fd.get(), "commondir")) {
    while (!common->empty() && (common->back() == '\n' || common->back() == '\r')) common->pop_back();
    fs::path common_dir = git_dir / fs::path(*common);
    Fd common_fd(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (common_fd.get() >= 0) return read_rules(common_fd.get(), "info/exclude", folder);
  }
  return read_rules(git_fd.get(), "info/exclude", folder);
}

// The level of the folder open as `dir_fd` at `folder`, or `parent` when it adds nothing.
std::shared_ptr<const Level> level_for(const std::shared_ptr<const Level>& parent, int dir_fd, const fs::path& folder,
                                       std::size_t offset, const WalkSettings& settings, bool read_ignores,
                                       bool maybe_git, bool maybe_gitignore, bool maybe_dot_ignore) {
  // The `maybe_` flags spare a system call for names the caller knows are absent. A repository's
  // top gets a level even without rules, since `decide` needs to know where the repository begins.
  auto level = std::make_shared<Level>();
  struct stat st {};
  // Looked up even when `read_ignores` is false: a repository above the root must still turn on
  // the .gitignore files inside the walk.
  level->has_git = maybe_git && ::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (read_ignores && settings.dot_ignore && maybe_dot_ignore) level->dot_ignore = read_rules(dir_fd, ".ignore", folder);
  if (read_ignores && settings.git_ignores && maybe_gitignore)
    level->git_ignore = read_rules(dir_fd, ".gitignore", folder);
  if (read_ignores && settings.git_ignores && level->has_git) level->exclude = read_exclude(dir_fd, folder);
  if (!level->has_git && level->dot_ignore.empty() && level->git_ignore.empty() && level->exclude.empty()) return parent;
  level->parent = parent;
  level->offset = offset;
  level->any_git = level->has_git || (parent && parent->any_git);
  return level;
}

// The walk's shared state; workers hold it, so a worker that starts after the walk ended finds
// `done` and leaves.
struct Walk {
  std::string abs_prefix;    // the absolute root ending in "/"
  std::string shown_prefix;  // the root as given, ending in "/"
  WalkSettings settings;
  std::vector<std::string> only_below;  // the components of settings.only_below
  IgnoreRules global;
  const std::function<Visitor()>* make_visitor = nullptr;  // valid while a worker is active

  // Atomic so that the loops over entries can test it without the lock.
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable cv;
  // Taking the last folder first goes deep before wide, which tends to keep this list short.
  std::vector<Work> pending;  // folders to read, the last first
  // An empty `pending` does not end the walk while this is above 0, as a busy worker may still add
  // subfolders.
  std::size_t busy = 0;       // workers reading a folder
  std::size_t active = 0;     // workers inside work()
  bool done = false;

  std::exception_ptr failure;  // the first exception of a visitor, thrown again by walk()

  void stop() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so that a worker between testing its wait condition and falling asleep
      // cannot miss the notification.
      stopped.store(true, std::memory_order_relaxed);
    }
    cv.notify_all();
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
    // Called after the lock is released, because `stop` takes the same mutex.
    stop();
  }
};

// What the ignore files say of the entry at `abs` (an absolute path) below `level`'s folder:
// ".ignore" files first (the deepest that matches), then ".gitignore" files up to the
// repository's top, then its info/exclude, then the global excludes.
IgnoreMatch decide(const Walk& walk, const Level* level, std::string_view abs, bool is_dir) {
  if (!level) return IgnoreMatch::none;
  IgnoreMatch by_ignore = IgnoreMatch::none, by_gitignore = IgnoreMatch::none, by_exclude = IgnoreMatch::none;
  bool any_git = level->any_git;
  bool saw_git = false;
  std::size_t top_offset = 0;
  // Goes from the deepest folder up, and each kind of rule keeps its first answer, so a deeper
  // file overrides a higher one.
  for (const Level* at = level; at; at = at->parent.get()) {
    // For the level of "/w/p" the offset is 5, so "/w/p/src/a.c" is matched as "src/a.c".
    std::string_view relative = abs.substr(at->offset);
    if (by_ignore == IgnoreMatch::none && !at->dot_ignore.empty()) by_ignore = at->dot_ignore.match(relative, is_dir);
    // Git rules count up to and including the nearest repository top; those of an outer repository
    // do not reach into a nested one.
    if (any_git && !saw_git) {
      if (by_gitignore == IgnoreMatch::none && !at->git_ignore.empty())
        by_gitignore = at->git_ignore.match(relative, is_dir);
      if (by_exclude == IgnoreMatch::none && !at->exclude.empty()) by_exclude = at->exclude.match(relative, is_dir);
      if (at->has_git) top_offset = at->offset;
    }
    // Updated after the rules above were asked, so that the top folder's own files still count.
    saw_git = saw_git || at->has_git;
  }
  // A whitelist is an answer too: "!x" in an .ignore file wins over "x" in a .gitignore.
  if (by_ignore != IgnoreMatch::none) return by_ignore;
  if (by_gitignore != IgnoreMatch::none) return by_gitignore;
  if (by_exclude != IgnoreMatch::none) return by_exclude;
  if (any_git && !walk.global.empty()) return walk.global.match(abs.substr(top_offset), is_dir);
  return IgnoreMatch::none;
}

// A name as a position in `m_names` rather than a pointer, since that string may move as it grows.
struct RawEntry {
  std::uint32_t name_at;
  std::uint32_t name_size;
  unsigned char type;
};

// One thread's part of the walk. Its buffers are reused from folder to folder and need no lock, as
// no other thread touches them.
class Worker {
 public:
  explicit Worker(Walk& walk) : m_walk(walk), m_listing(1 << 16) {}

  void run() {
    for (;;) {
      Work item;
      {
        std::unique_lock lock(m_walk.mutex);
        // Wakes for a stop, for work, or when nobody is left who could add work.
        m_walk.cv.wait(lock, [&] {
          return m_walk.stopped.load(std::memory_order_relaxed) || !m_walk.pending.empty() || m_walk.busy == 0;
        });
        if (m_walk.stopped.load(std::memory_order_relaxed) || m_walk.pending.empty()) break;
        item = std::move(m_walk.pending.back());
        m_walk.pending.pop_back();
        // Counted in the same locked step as the removal; otherwise another worker could see no
        // folders and nobody busy, and leave too early.
        ++m_walk.busy;
      }
      m_found.clear();
      try {
        // Made on this thread with its first folder, so a worker that gets none makes no visitor.
        // Inside the `try`, so that a failure here also reaches `walk`.
        if (!m_visitor) m_visitor = (*m_walk.make_visitor)();
        read_folder(item);
      } catch (...) {
        m_walk.fail(std::current_exception());
      }
      bool finished = false;
      {
        std::lock_guard lock(m_walk.mutex);
        // Subfolders are added and `busy` lowered under one lock, so no worker sees the walk as
        // finished in between.
        for (Work& child : m_found) m_walk.pending.push_back(std::move(child));
        --m_walk.busy;
        finished = m_walk.busy == 0 && m_walk.pending.empty();
      }
      // At the end all waiting workers must wake in order to leave; for a single new folder one is
      // enough.
      if (finished || m_found.size() > 1) m_walk.cv.notify_all();
      else if (m_found.size() == 1) m_walk.cv.notify_one();
    }
    m_walk.cv.notify_all();
  }

 private:
  bool stopped() const { return m_walk.stopped.load(std::memory_order_relaxed); }

  // The folder's entries into m_names and m_entries; false when it cannot be read.
  bool list(int fd) {
    m_names.clear();
    m_entries.clear();
    for (;;) {
      if (stopped()) return false;
      long got = ::syscall(SYS_getdents64, fd, m_listing.data(), m_listing.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        // When an error comes after some entries were read, the folder is handled with those.
        return !m_entries.empty();
      }
      if (got == 0) return true;
      for (long at = 0; at < got;) {
        auto* raw = reinterpret_cast<const dirent64*>(m_listing.data() + at);
        // Records vary in length. Stepping on before the test for "." and ".." keeps the
        // `continue` from reading the same record again.
        at += raw->d_reclen;
        std::string_view name(raw->d_name);
        if (name == "." || name == "..") continue;
        // Recorded before the name is appended: "a.c" and then "lib" give positions 0 and 3, each
        // of size 3.
        m_entries.push_back({static_cast<std::uint32_t>(m_names.size()), static_cast<std::uint32_t>(name.size()),
                             raw->d_type});
        m_names += name;
      }
    }
  }

  void read_folder(const Work& item) {
    const WalkSettings& settings = m_walk.settings;
    m_abs.assign(m_walk.abs_prefix);
    if (!item.relative.empty()) {
      m_abs += item.relative;
      m_abs += '/';
    }
    std::size_t folder_size = m_abs.size();
    // Opened without the trailing slash, which would make the system follow a link in spite of
    // O_NOFOLLOW. The root "/" stays as it is.
    std::string folder_path = m_abs.size() > 1 ? m_abs.substr(0, m_abs.size() - 1) : m_abs;
    // The root may be a link to a folder. Deeper down, a folder replaced by a link since it was
    // listed fails to open and is left out.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (item.depth > 0 ? O_NOFOLLOW : 0);
    Fd fd(::open(folder_path.c_str(), flags));
    if (fd.get() < 0 || !list(fd.get())) return;

    // The listing already tells which of the three names exist, so most folders cost no extra
    // lookups for them.
    bool maybe_git = false, maybe_gitignore = false, maybe_dot_ignore = false;
    for (const RawEntry& entry : m_entries) {
      std::string_view name(m_names.data() + entry.name_at, entry.name_size);
      if (name.size() < 4 || name[0] != '.') continue;
      maybe_git = maybe_git || name == ".git";
      maybe_gitignore = maybe_gitignore || name == ".gitignore";
      maybe_dot_ignore = maybe_dot_ignore || name == ".ignore";
    }
    std::shared_ptr<const Level> level = item.level;
    if (maybe_git || maybe_gitignore || maybe_dot_ignore)
      level = level_for(item.level, fd.get(), fs::path(folder_path), folder_size, settings, true, maybe_git,
                        maybe_gitignore, maybe_dot_ignore);

    // Ignore rules are matched on the absolute path, while the visitor sees the root as it was
    // given. When both prefixes agree, one buffer serves for both.
    bool same_prefix = m_walk.abs_prefix == m_walk.shown_prefix;
    std::size_t shown_folder_size = 0;
    if (!same_prefix) {
      m_shown.assign(m_walk.shown_prefix);
      if (!item.relative.empty()) {
        m_shown += item.relative;
        m_shown += '/';
      }
      shown_folder_size = m_shown.size();
    }
    // With `only_below` "src/walk", the root yields only "src" and that folder only "walk"; from
    // depth 2 on everything is taken.
    const std::string* along = item.depth < m_walk.only_below.size() ? &m_walk.only_below[item.depth] : nullptr;
    for (const RawEntry& raw : m_entries) {
      if (stopped()) return;
      std::string_view name(m_names.data() + raw.name_at, raw.name_size);
      if (along && name != *along) continue;
      bool hidden = settings.skip_hidden && name[0] == '.';
      // While hidden names are skipped, no whitelist rule can bring ".git" back.
      if (hidden && name == ".git") continue;
      EntryKind kind = kind_of(raw.type, fd.get(), name);
      bool is_dir = kind == EntryKind::directory;
      m_abs.resize(folder_size);
      m_abs += name;
      IgnoreMatch decision = decide(m_walk, level.get(), m_abs, is_dir);
      if (decision == IgnoreMatch::ignore) continue;
      // A hidden entry is shown only when a rule such as "!.github" names it.
      if (hidden && decision != IgnoreMatch::whitelist) continue;
      std::string_view path = m_abs;
      std::size_t prefix_size = m_walk.abs_prefix.size();
      if (!same_prefix) {
        m_shown.resize(shown_folder_size);
        m_shown += name;
        path = m_shown;
        prefix_size = m_walk.shown_prefix.size();
      }
      WalkEntry entry{.path = path,
                      .relative = path.substr(prefix_size),
                      .name = path.substr(path.size() - name.size()),
                      .kind = kind,
                      .depth = item.depth + 1,
                      .dir_fd = fd.get()};
      WalkStep step = m_visitor(entry);
      if (step == WalkStep::stop) {
        m_walk.stop();
        return;
      }
      // Subfolders inherit this folder's level. A link has the kind `symlink`, even when it leads
      // to a folder, so it is not entered.
      if (is_dir && step == WalkStep::go_on)
        m_found.push_back(Work{level, std::string(entry.relative), item.depth + 1});
    }
  }

  // Takes the kind from the listing and asks the system only when the filesystem left it unknown.
  // An entry that cannot be examined counts as `other`.
  static EntryKind kind_of(unsigned char type, int dir_fd, std::string_view name) {
    switch (type) {
      case DT_REG: return EntryKind::file;
      case DT_DIR: return EntryKind::directory;
      case DT_LNK: return EntryKind::symlink;
      case DT_UNKNOWN: break;
      default: return EntryKind::other;
    }
    // Names lie back to back in `m_names` without a NUL, so the call needs a copy.
    std::string owned(name);
    struct stat st {};
    if (::fstatat(dir_fd, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
    return EntryKind::other;
  }

  Walk& m_walk;
  Visitor m_visitor;
  std::vector<char> m_listing;
  std::string m_names;
  std::vector<RawEntry> m_entries;
  std::string m_abs, m_shown;
  // Subfolders of the folder being read, gathered without the lock and queued together by `run`.
  std::vector<Work> m_found;
};

void work(const std::shared_ptr<Walk>& walk) {
  {
    std::lock_guard lock(walk->mutex);
    if (walk->done) return;
    // Counted under the lock that guards `done`: either `walk` waits for this worker, or the
    // worker sees `done` and leaves.
    ++walk->active;
  }
  {
    // The inner scope destroys the worker and its visitor before `active` drops, so no visitor
    // outlives the call to `walk`.
    Worker worker(*walk);
    worker.run();
  }
  {
    std::lock_guard lock(walk->mutex);
    --walk->active;
  }
  walk->cv.notify_all();
}

std::string with_slash(std::string text) {
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// The levels of the folders above `root` (an absolute, normal path), the topmost first.
std::shared_ptr<const Level> parent_levels(const fs::path& root, const WalkSettings& settings) {
  std::vector<fs::path> folders;
  if (root == root.parent_path()) return nullptr;
  for (fs::path at = root.parent_path();; at = at.parent_path()) {
    folders.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::shared_ptr<const Level> level;
  // Topmost first, since each level needs the one above it as its parent. A folder that cannot be
  // opened is passed over without breaking the chain.
  for (auto at = folders.rbegin(); at != folders.rend(); ++at) {
    Fd fd(::open(at->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // "/home" gives 6, the length of "/home/"; "/" already ends in its slash and gives 1.
    std::size_t offset = at->native() == "/" ? 1 : at->native().size() + 1;
    level = level_for(level, fd.get(), *at, offset, settings, settings.parent_ignores, true, true, true);
  }
  return level;
}

}  // namespace

void walk(const fs::path& root, const WalkSettings& settings, std::stop_token stop,
          const std::function<Visitor()>& make_visitor) {
  if (stop.stop_requested()) return;
  struct stat st {};
  // Follows links, so a link to a folder is walked. A root that does not exist ends the call
  // without a visit.
  if (::stat(root.c_str(), &st) != 0) return;
  // A single file goes to the visitor without asking any ignore rules. `lstat` then reports a link
  // as a link.
  if (!S_ISDIR(st.st_mode)) {
    std::string path = root.native();
    std::string name = root.filename().native();
    struct stat own {};
    EntryKind kind = EntryKind::other;
    if (::lstat(root.c_str(), &own) == 0)
      kind = S_ISREG(own.st_mode) ? EntryKind::file : S_ISLNK(own.st_mode) ? EntryKind::symlink : EntryKind::other;
    Visitor visitor = make_visitor();
    visitor(WalkEntry{.path = path,
                      .relative = std::string_view(path).substr(path.size() - name.size()),
                      .name = std::string_view(path).substr(path.size() - name.size()),
                      .kind = kind,
                      .depth = 1,
                      .dir_fd = AT_FDCWD});
    return;
  }

  auto state = std::make_shared<Walk>();
  std::error_code error;
  fs::path absolute = fs::absolute(root, error).lexically_normal();
  // For "." in "/w/p" the normal form is "/w/p/", which becomes "/w/p" here. The prefixes are then
  // "/w/p/" and "./".
  if (absolute.native().size() > 1 && absolute.native().ends_with('/')) absolute = absolute.parent_path();
  state->abs_prefix = with_slash(absolute.native());
  state->shown_prefix = with_slash(root.native());
  state->settings = settings;
  state->settings.only_below = {};
  // Empty and "." parts are dropped: "src//walk/./" gives "src" and "walk".
  for (std::string_view rest = settings.only_below; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!part.empty() && part != ".") state->only_below.emplace_back(part);
  }
  state->make_visitor = &make_visitor;
  if (settings.git_ignores) {
    if (auto file = global_excludes_file()) {
      Fd fd(::open(file->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() >= 0) state->global = read_rules(fd.get(), file->filename().c_str(), fs::path());
    }
  }
  // Queued before any worker starts; with an empty stack and nobody busy they would leave at once.
  state->pending.push_back(Work{parent_levels(absolute, settings), std::string(), 0});

  // Runs at once if the stop was already requested, and the workers then find `stopped` set.
  std::stop_callback on_stop(stop, [state] { state->stop(); });
  std::size_t threads = settings.threads ? settings.threads : usable_cpus();
  // Counts from 1 because the calling thread is a worker too, so the walk gets done even if no
  // spawned task has started yet.
  for (std::size_t i = 1; i < threads; ++i) rt::spawn_cpu("walk", [state] { work(state); });
  work(state);

  // Declared after `on_stop` and so released before it is destroyed. That destructor waits for a
  // callback in progress, which may itself need this mutex.
  std::unique_lock lock(state->mutex);
  state->done = true;
  state->cv.notify_all();
  // The visitors use what belongs to the caller, so neither a return nor the rethrow below may
  // happen while a worker is active.
  state->cv.wait(lock, [&] { return state->active == 0; });
  if (state->failure) std::rethrow_exception(state->failure);
}

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, when the system's CPU mask is larger than the fixed-size set; the walk then
  // uses a single thread.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? std::size_t(count) : 1;
}

}  // namespace velmo::walk

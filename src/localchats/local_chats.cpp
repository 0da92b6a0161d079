#include "localchats/local_chats.hpp"

#include "common/ascii.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "localchats/attachments.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_fd.hpp"
#include "storage/file_reader.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"
#include "walk/walker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// Chat files and the index are read whole; this only keeps a runaway file from taking the memory.
constexpr std::size_t kChatFileMaxBytes = std::size_t{2} << 30;

void report(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// A chat file as it is on disk: a report about it is repeated only once it changes.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileState&) const = default;
};

FileState file_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Every list, search and usage count reads each chat file again: a problem with one goes to the
// log once per file and state, not once per read.
void report_once(const fs::path& path, const std::string& line) {
  static std::mutex mutex;
  static std::map<std::string, FileState> reported;
  FileState state = file_state(path);
  {
    std::lock_guard lock(mutex);
    auto [at, inserted] = reported.try_emplace(path.native(), state);
    if (!inserted && at->second == state) return;
    at->second = state;
  }
  report(line);
}

JsonFile index_file(const LocalChats& chats) { return {chats.chats_dir / "index.json", true}; }

// The names of the entries of the folder open as `dir_fd` that end with one of `suffixes`
// (invalid UTF-8 replaced); nothing but the error when it cannot be listed. Entries that cannot
// be read are skipped.
std::expected<std::vector<std::string>, std::error_code> entry_names_at(int dir_fd,
                                                                        std::initializer_list<std::string_view> suffixes) {
  auto error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  rt::UniqueFd own(::dup(dir_fd));
  if (!own) return error();
  DIR* stream = ::fdopendir(own.get());
  if (!stream) return error();
  (void)own.release();  // the stream owns it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (std::ranges::none_of(suffixes, [&](std::string_view suffix) { return name.ends_with(suffix); })) continue;
    names.push_back(utf8_lossy(name));
  }
  ::closedir(stream);
  return names;
}

// The same for the folder at `folder`.
std::expected<std::vector<std::string>, std::error_code> entry_names(const fs::path& folder,
                                                                     std::initializer_list<std::string_view> suffixes) {
  rt::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
  return entry_names_at(dir.get(), suffixes);
}

std::optional<std::string> id_of_file(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size() + 1 || !name.ends_with(suffix)) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - suffix.size());
  if (!check_chat_id(id)) return std::nullopt;
  return std::string(id);
}

bool can_stat(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Converts one old-format chat file <id>.json of the chats folder.
void convert_legacy_chat(const fs::path& chats_dir, const std::string& name, const std::string& id) {
  fs::path old_file = chats_dir / name;
  if (can_stat(chat_file_path(chats_dir, id))) {
    move_aside(old_file);
    return;
  }
  auto chat = read_legacy_chat(old_file);
  if (!chat || !*chat) {
    report(fmt::format("чат {} прежнего формата не читается — оставлен как есть", name));
    return;
  }
  (*chat)->meta.id = id;
  if (auto written = write_chat_file(chats_dir, **chat); !written) {
    report(fmt::format("чат {}: {}", name, written.error()));
    return;
  }
  move_aside(old_file);
}

// The stored copy's share of a chat that is being saved over it.
void keep_stored_parts(LocalChat& chat, const LocalChat& stored, const std::optional<std::string>& reply_id) {
  chat.meta.todos = stored.meta.todos;
  if (!reply_id) return;
  chat.meta.allow = stored.meta.allow;
  auto kept = std::ranges::find_if(stored.messages, [&](const LocalMessage& m) { return m.id == *reply_id; });
  if (kept == stored.messages.end()) return;
  auto given = std::ranges::find_if(chat.messages, [&](const LocalMessage& m) { return m.id == *reply_id; });
  if (given != chat.messages.end()) {
    *given = *kept;
  } else {
    chat.messages.push_back(*kept);
  }
}

// Takes out of `names` each one that occurs in the file's bytes, read in pieces; false when the
// file is there but cannot be read through.
bool strike_names_in_file(const fs::path& path, std::set<std::string>& names) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::size_t longest = 0;
  for (const auto& name : names) longest = std::max(longest, name.size());
  // A name may cross the end of a piece: the last bytes of one stay for the next.
  std::string window;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    window.append(buffer.data(), static_cast<std::size_t>(n));
    std::erase_if(names, [&](const std::string& name) { return window.find(name) != std::string::npos; });
    if (names.empty()) return true;
    if (window.size() > longest) window.erase(0, window.size() - longest);
  }
}

// Removes the deleted chat's attachment files that no other chat file names. Every chat file in
// the folder counts, readable or not: its bytes are searched for the file names, so that a chat
// file that cannot be read keeps what it names. When a chat file cannot be read through, every
// attachment stays.
void remove_unused_attachments(const LocalChats& chats, const LocalChat& deleted) {
  std::set<std::string> unused;
  for (const auto& message : deleted.messages)
    for (const auto& attachment : message.attachments)
      if (auto name = file_name_string(fs::path(attachment.path)); !name.empty()) unused.insert(std::move(name));
  if (unused.empty()) return;
  auto names = entry_names(chats.chats_dir, {".jsonl", ".json"});
  if (!names) return;
  for (const auto& name : *names) {
    if (!id_of_file(name, ".jsonl") && !id_of_file(name, ".json")) continue;
    if (!strike_names_in_file(chats.chats_dir / name, unused)) return;
    if (unused.empty()) return;
  }
  for (const auto& message : deleted.messages) {
    for (const auto& attachment : message.attachments) {
      if (!unused.contains(file_name_string(fs::path(attachment.path)))) continue;
      auto resolved = resolve_attachment_path(chats.attachments_dir, attachment);
      if (resolved && *resolved) ::unlink((*resolved)->c_str());
    }
  }
}

// ---- search ----

bool contains_text(std::string_view haystack, const std::string& folded_query) {
  return unicode_fold(haystack).find(folded_query) != std::string::npos;
}

bool chat_holds_query(const LocalChats& chats, const std::string& id, const std::string& folded_query) {
  auto chat = read_chat_file(chats.chats_dir, id);
  if (!chat || !*chat) return false;
  return std::ranges::any_of((*chat)->messages,
                             [&](const LocalMessage& m) { return contains_text(m.content, folded_query); });
}

// Whether a chat file's bytes may hold the query in one of its strings: the bytes folded as the
// query is, searched for the query as the writer escapes it. Folding and escaping each take one
// character at a time, and the fold makes no character that needs an escape, so a string that
// holds the query in any case holds it here too. A string written with escapes the writer never
// makes (a backslash-u escape of a character it keeps as it is, an escaped slash) may hide it:
// such a file stays a candidate.
class FileSieve {
 public:
  explicit FileSieve(const std::string& folded_query) {
    std::string quoted;
    append_json_string(quoted, folded_query);
    m_needle = quoted.substr(1, quoted.size() - 2);
    // Bytes that are not UTF-8 are read back as U+FFFD, which the file does not hold as such.
    m_every_file = folded_query.find("\xEF\xBF\xBD") != std::string::npos;
  }

  const std::string& needle() const { return m_needle; }
  bool every_file() const { return m_every_file; }

  bool may_hold(std::string_view bytes, std::string& folded) const {
    folded.clear();
    append_unicode_fold(folded, bytes);
    return folded.find(m_needle) != std::string::npos || has_other_escapes(folded);
  }

 private:
  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  // An escape the writer never makes: an escaped slash, or a backslash-u escape of anything but
  // a control character (four hex digits below 0x20, folded into lower case).
  static bool has_other_escapes(std::string_view text) {
    if (text.find("\\/") != std::string_view::npos) return true;
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
      std::string_view code = text.substr(at + 2, 4);
      bool control = code.size() == 4 && code[0] == '0' && code[1] == '0' && (code[2] == '0' || code[2] == '1') &&
                     is_hex(code[3]);
      if (!control) return true;
    }
    return false;
  }

  std::string m_needle;
  bool m_every_file = false;
};

// Runs `work(i)` for every i below `count` on the caller's thread and on up to one task per
// further CPU, each thread with its own worker from `make_worker`; returns when every i is done.
// Items are taken in turn, `batch` at a time. A task that cannot start leaves its share to the
// others (the caller's thread alone, at worst).
template <class MakeWorker>
void for_each_in_parallel(std::size_t count, std::size_t batch, MakeWorker make_worker) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  // A thread makes its worker only once it holds items, and the caller returns only when the
  // items are done, so `make_worker` outlives every use; a task that comes late finds nothing.
  auto run = [shared, count, batch, &make_worker] {
    std::size_t from = shared->next.fetch_add(batch, std::memory_order_relaxed);
    if (from >= count) return;
    auto work = make_worker();
    std::size_t finished = 0;
    for (; from < count; from = shared->next.fetch_add(batch, std::memory_order_relaxed)) {
      std::size_t to = std::min(count, from + batch);
      for (std::size_t i = from; i < to; ++i) work(i);
      finished += to - from;
    }
    std::lock_guard lock(shared->mutex);
    shared->done += finished;
    if (shared->done == count) shared->cv.notify_all();
  };
  std::size_t helpers = std::min(walk::usable_cpus(), (count + batch - 1) / batch);
  for (std::size_t i = 1; i < helpers; ++i) rt::spawn_cpu("chat-store", run);
  run();
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->done == count; });
}

// Which chat files may hold the query (see FileSieve), sifted in parallel, each thread with its
// own reader and buffer. A file that cannot be read stays a candidate, so that reading it again
// reports it.
std::vector<char> sift_chat_files(const fs::path& chats_dir, const std::vector<std::string>& names,
                                  const FileSieve& sieve) {
  std::vector<char> candidate(names.size(), 1);
  rt::UniqueFd dir(::open(chats_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || sieve.every_file()) return candidate;
  for_each_in_parallel(names.size(), 16, [&] {
    return [&, reader = WholeFileReader(), folded = std::string()](std::size_t i) mutable {
      auto bytes = reader.read(dir.get(), names[i].c_str(), kChatFileMaxBytes);
      if (bytes) candidate[i] = sieve.may_hold(*bytes, folded) ? 1 : 0;
    };
  });
  return candidate;
}

// The entries of chats whose title or a message holds the folded query, in their order.
std::vector<IndexEntry> search_entries(const LocalChats& chats, std::vector<IndexEntry> entries,
                                       const std::string& folded_query) {
  FileSieve sieve(folded_query);
  std::vector<char> by_title(entries.size(), 0);
  std::vector<std::string> names;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (contains_text(entries[i].meta.title, folded_query)) {
      by_title[i] = 1;
      continue;
    }
    names.push_back(chat_file_path({}, entries[i].meta.id).native());
    positions.push_back(i);
  }
  std::vector<char> candidate = sift_chat_files(chats.chats_dir, names, sieve);
  for (std::size_t k = 0; k < positions.size(); ++k) {
    std::size_t i = positions[k];
    if (candidate[k] && chat_holds_query(chats, entries[i].meta.id, folded_query)) by_title[i] = 1;
  }
  std::vector<IndexEntry> found;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (by_title[i]) found.push_back(std::move(entries[i]));
  return found;
}

// The stamp of the chat file `name` in the folder open as `dir_fd` (links followed), with only
// the size and the modification time asked for; zeros when it cannot be read.
Stamp stamp_at(int dir_fd, const char* name) {
  struct statx st {};
  if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, STATX_SIZE | STATX_MTIME, &st) != 0) return {};
  if (!(st.stx_mask & STATX_MTIME) || !(st.stx_mask & STATX_SIZE)) return {};
  Stamp stamp;
  stamp.size = st.stx_size;
  constexpr std::uint64_t kNanos = 1'000'000'000;
  auto seconds = static_cast<std::uint64_t>(st.stx_mtime.tv_sec);
  if (st.stx_mtime.tv_sec >= 0 && seconds <= (std::numeric_limits<std::uint64_t>::max() - kNanos) / kNanos)
    stamp.modified = seconds * kNanos + st.stx_mtime.tv_nsec;
  return stamp;
}

bool listed_before(const LocalChatMeta& a, const LocalChatMeta& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
  return a.id < b.id;
}

// The chat store's side of the start-up migration.
class StoreImport : public LegacyChatImport {
 public:
  explicit StoreImport(std::shared_ptr<LocalChats> chats) : m_chats(std::move(chats)) {}

  Result<Outcome> import(const fs::path& file, const Relocate& relocate) override {
    auto chat = read_legacy_chat(file);
    if (!chat || !*chat) return Outcome::unreadable;
    for (auto& message : (*chat)->messages) {
      for (auto& attachment : message.attachments) {
        if (auto moved = relocate(fs::path(attachment.path))) attachment.path = utf8_lossy(moved->string());
      }
    }
    TRY(save_local_chat(*m_chats, std::move(**chat)));
    return Outcome::saved;
  }

 private:
  std::shared_ptr<LocalChats> m_chats;
};

}  // namespace

std::shared_ptr<LocalChats> init_local_chats(const fs::path& data_dir) {
  auto chats = std::make_shared<LocalChats>(data_dir / "chats", data_dir / "attachments");
  auto names = entry_names(chats->chats_dir, {".json"});
  if (!names) return chats;
  for (const auto& name : *names) {
    if (auto id = id_of_file(name, ".json")) convert_legacy_chat(chats->chats_dir, name, *id);
  }
  return chats;
}

std::unique_ptr<LegacyChatImport> make_legacy_chat_import(const fs::path& data_dir) {
  return std::make_unique<StoreImport>(init_local_chats(data_dir));
}

Status check_chat_id(std::string_view id) {
  if (!is_valid_id(id) || ascii_lower(id) == "index") return fail("недопустимый id чата");
  return {};
}

fs::path chat_file_path(const fs::path& chats_dir, std::string_view id) {
  return chats_dir / fmt::format("{}.jsonl", id);
}

Result<std::optional<LocalChat>> read_legacy_chat(const fs::path& path) {
  auto bytes = read_stored_file(path, kChatFileMaxBytes);
  if (!bytes)
    return fail(fmt::format("не удалось прочитать {}: {}", file_name_string(path), io_error_text(bytes.error())));
  if (!*bytes) return std::nullopt;
  return TRY(parse_local_chat(**bytes));
}

namespace {

enum class LongLines { leave_out, refuse };

// The chat file read; with LongLines::refuse a line over the cap fails the read instead of being
// left out, so that a change never writes the file back without it.
Result<std::optional<LocalChat>> read_chat_lines(const fs::path& chats_dir, std::string_view id, LongLines long_lines) {
  fs::path path = chat_file_path(chats_dir, id);
  // The program writes no links here: one among the chats is not followed.
  auto lines = read_stored_lines(path, kChatFileMaxBytes, kChatLineMaxBytes, FinalLink::no_follow);
  if (!lines) {
    std::string reason = io_error_text(lines.error());
    report_once(path, fmt::format("чат {}: файл не читается, пропущен: {}", id, reason));
    return fail(fmt::format("не удалось прочитать чат: {}", reason));
  }
  if (!*lines) return std::nullopt;
  for (std::size_t line : (*lines)->dropped)
    report(fmt::format("чат {}: строка {} длиннее {} МБ — пропущена", id, line, kChatLineMaxBytes >> 20));
  if (long_lines == LongLines::refuse && !(*lines)->dropped.empty()) {
    return fail(fmt::format("не удалось сохранить чат: строка {} его файла длиннее {} МБ и не читается — файл оставлен "
                            "как есть",
                            (*lines)->dropped.front(), kChatLineMaxBytes >> 20));
  }
  std::size_t skipped = 0;
  auto chat = interpret_chat_text((*lines)->text, id, &skipped);
  if (!chat) {
    report_once(path, fmt::format("чат {}: {}, пропущен", id, chat.error()));
  } else if (skipped > 0) {
    report_once(path, fmt::format("чат {}: пропущено повреждённых строк: {}", id, skipped));
  }
  return TRY(std::move(chat));
}

}  // namespace

Result<std::optional<LocalChat>> read_chat_file(const fs::path& chats_dir, std::string_view id) {
  return read_chat_lines(chats_dir, id, LongLines::leave_out);
}

Result<std::optional<LocalChat>> read_chat_for_change(const fs::path& chats_dir, std::string_view id) {
  return read_chat_lines(chats_dir, id, LongLines::refuse);
}

Result<Stamp> write_chat_file(const fs::path& chats_dir, const LocalChat& chat) {
  fs::path path = chat_file_path(chats_dir, chat.meta.id);
  const std::string text = TRY(chat_file_text_within(chat));
  if (auto written = atomic_write(path, text, true); !written)
    return fail(fmt::format("не удалось сохранить чат: {}", io_error_text(written.error())));
  return file_stamp(path);
}

Result<std::map<std::string, Stamp>> scan_chats_folder(const fs::path& chats_dir) {
  auto failed = [](int error) {
    return fail(fmt::format("не удалось прочитать папку чатов: {}",
                            io_error_text(std::error_code(error, std::generic_category()))));
  };
  std::map<std::string, Stamp> files;
  rt::UniqueFd dir(::open(chats_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return files;
    return failed(errno);
  }
  // The folder's entries in one pass, then each chat file's stamp asked for by name in the
  // folder, on several threads: each is a call of its own into the file system. A chat's id is
  // ASCII, so its file's name is as listed.
  auto names = entry_names_at(dir.get(), {".jsonl"});
  if (!names) return failed(names.error().value());
  std::erase_if(*names, [](const std::string& name) { return !id_of_file(name, ".jsonl"); });
  std::vector<Stamp> stamps(names->size());
  for_each_in_parallel(names->size(), 256, [&] {
    return [&](std::size_t i) { stamps[i] = stamp_at(dir.get(), (*names)[i].c_str()); };
  });
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    files.emplace(name.substr(0, name.size() - std::string_view(".jsonl").size()), stamps[i]);
  }
  return files;
}

Result<std::vector<IndexEntry>> load_chats_index(LocalChats& chats) {
  JsonFile file = index_file(chats);
  std::vector<IndexEntry> stored;
  bool changed = false;
  bool existed = true;
  auto bytes = read_stored_file(file.path, kChatFileMaxBytes);
  if (!bytes)
    return fail(fmt::format("не удалось прочитать {}: {}", file_name_string(file.path), io_error_text(bytes.error())));
  if (!*bytes) {
    changed = true;
    existed = false;
  } else if (auto parsed = parse_chats_index(**bytes)) {
    stored = std::move(*parsed);
  } else {
    changed = true;
  }

  // The stored entries in id order (positions into `stored`), the last of a repeated id kept.
  std::vector<std::size_t> by_id(stored.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  auto id_of = [&](std::size_t i) -> const std::string& { return stored[i].meta.id; };
  std::ranges::stable_sort(by_id, std::less<>{}, id_of);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < by_id.size(); ++k) {
    if (k + 1 < by_id.size() && id_of(by_id[k]) == id_of(by_id[k + 1])) {
      changed = true;
      continue;
    }
    by_id[kept++] = by_id[k];
  }
  by_id.resize(kept);

  auto files = TRY(scan_chats_folder(chats.chats_dir));
  // Each file's entry: a position in `stored` when its stamp still matches, else read again.
  std::vector<std::optional<std::size_t>> reuse;
  reuse.reserve(files.size());
  std::size_t next = 0;
  for (const auto& [id, stamp] : files) {
    // An entry whose file is gone is dropped.
    for (; next < by_id.size() && id_of(by_id[next]) < id; ++next) changed = true;
    std::optional<std::size_t> known;
    if (next < by_id.size() && id_of(by_id[next]) == id) {
      if (stored[by_id[next]].stamp == stamp) known = by_id[next];
      ++next;
    }
    if (!known) changed = true;
    reuse.push_back(known);
  }
  if (next < by_id.size()) changed = true;

  std::vector<IndexEntry> result;
  auto in_place = [&] {
    for (std::size_t k = 0; k < reuse.size(); ++k)
      if (reuse[k] != k) return false;
    return reuse.size() == stored.size();
  };
  if (!changed && in_place()) {
    // The index agrees with the folder entry for entry, in its order.
    result = std::move(stored);
  } else {
    result.reserve(files.size());
    std::size_t k = 0;
    for (const auto& [id, stamp] : files) {
      if (std::optional<std::size_t> known = reuse[k++]) {
        result.push_back(std::move(stored[*known]));
        continue;
      }
      auto chat = read_chat_file(chats.chats_dir, id);
      if (chat && *chat) result.push_back({std::move((*chat)->meta), stamp});
    }
  }
  if (changed && (existed || !result.empty())) {
    chats.reply_tails.index.reset();
    TRY(save_chats_index(file, result));
  }
  return result;
}

Result<LocalChat> get_local_chat(LocalChats& chats, std::string_view id) {
  TRY(check_chat_id(id));
  std::lock_guard lock(chats.mutex);
  auto chat = TRY(read_chat_file(chats.chats_dir, id));
  if (!chat) return fail("чат не найден — возможно, его удалили");
  return std::move(*chat);
}

Status save_local_chat(LocalChats& chats, LocalChat chat, const std::optional<std::string>& reply_id) {
  TRY(check_chat_id(chat.meta.id));
  std::lock_guard lock(chats.mutex);
  auto stored = TRY(read_chat_for_change(chats.chats_dir, chat.meta.id));
  if (stored) keep_stored_parts(chat, *stored, reply_id);
  return write_chat_and_index(chats, chat);
}

fs::path chat_changes_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "agent-changes" / fmt::format("{}.jsonl", id);
}

Status delete_local_chat(LocalChats& chats, std::string_view id) {
  TRY(check_chat_id(id));
  std::lock_guard lock(chats.mutex);
  if (auto tail = chats.reply_tails.chats.find(id); tail != chats.reply_tails.chats.end())
    chats.reply_tails.chats.erase(tail);
  auto read = read_chat_file(chats.chats_dir, id);
  std::optional<LocalChat> chat = read ? std::move(*read) : std::nullopt;
  auto entries = TRY(load_chats_index(chats));
  std::erase_if(entries, [&](const IndexEntry& e) { return e.meta.id == id; });
  if (::unlink(chat_file_path(chats.chats_dir, id).c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("не удалось удалить чат: {}", io_error_text(std::error_code(errno, std::generic_category()))));
  chats.reply_tails.index.reset();
  TRY(save_chats_index(index_file(chats), entries));
  if (chat) remove_unused_attachments(chats, *chat);
  // The old contents of the user's files kept for the chat's undo go with it.
  const fs::path changes = chat_changes_path(chats.chats_dir.parent_path(), id);
  if (::unlink(changes.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "velmo: не удалось удалить журнал изменений чата %s: %s\n", std::string(id).c_str(),
                 io_error_text(std::error_code(errno, std::generic_category())).c_str());
  return {};
}

Result<std::vector<LocalChatMeta>> list_local_chats(LocalChats& chats, const std::optional<std::string>& query) {
  std::lock_guard lock(chats.mutex);
  auto entries = TRY(load_chats_index(chats));
  std::string wanted = query ? unicode_fold(trim_unicode(*query)) : std::string();
  if (!wanted.empty()) entries = search_entries(chats, std::move(entries), wanted);
  // The order is found on positions, and each entry moved once.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return listed_before(entries[a].meta, entries[b].meta);
  });
  std::vector<LocalChatMeta> list;
  list.reserve(entries.size());
  for (std::size_t i : order) list.push_back(std::move(entries[i].meta));
  return list;
}

}  // namespace velmo

/*
 * Runs the walk over small temporary trees and compares what its visitors saw. The caller passes
 * walk a factory that returns a visitor, and the visitor's return value tells the walk to go on,
 * to skip a folder or to stop. Visits can come from several threads, so shared results are locked
 * or atomic, and lists are sorted before they are compared. Tests that walk a tree point HOME at a
 * temporary folder, because the walk also reads git's personal ignore files from there.
 */
#include "walk/walker.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "walk/git_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::walk {
namespace {

namespace fs = std::filesystem;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Every entry the walk visits, as "relative kind" (kind: f, d, l, o), sorted.
std::vector<std::string> walked(const fs::path& root, const WalkSettings& settings = {}) {
  std::mutex mutex;
  std::vector<std::string> seen;
  walk(root, settings, {}, [&] {
    return [&](const WalkEntry& entry) {
      // Indexed by the numeric value of the entry's kind, so the letters must stay in the order of
      // EntryKind.
      static constexpr char kinds[] = {'f', 'd', 'l', 'o'};
      EXPECT_EQ(entry.path, (root / std::string(entry.relative)).native());
      EXPECT_EQ(entry.name, fs::path(std::string(entry.relative)).filename().native());
      // Depth counts components below the root: "a.txt" is 1, "sub/b.txt" has one slash and is 2.
      EXPECT_EQ(entry.depth, static_cast<std::size_t>(std::count(entry.relative.begin(), entry.relative.end(), '/') + 1));
      // Taken after the checks and just for the shared list.
      std::lock_guard lock(mutex);
      seen.push_back(std::string(entry.relative) + " " + kinds[static_cast<int>(entry.kind)]);
      return WalkStep::go_on;
    };
  });
  // The order of visits depends on the threads. The kind is part of the sorted text and a space
  // sorts before "/", so expected lists must put "sub d" ahead of "sub/b.txt f".
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(Walk, VisitsEntriesWithKindsSkipsHiddenAndDoesNotFollowLinks) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  fs::path root = temp / "tree";
  write_file(root / "a.txt");
  write_file(root / "sub/b.txt");
  write_file(root / ".hidden/c.txt");
  write_file(root / ".dotfile");
  fs::create_symlink(root / "sub", root / "link");
  // The link is listed as a link, and no "link/b.txt" follows.
  std::vector<std::string> expected = {"a.txt f", "link l", "sub d", "sub/b.txt f"};
  EXPECT_EQ(walked(root), expected);
  for (std::size_t threads : {1, 4}) EXPECT_EQ(walked(root, {.threads = threads}), expected);
  std::vector<std::string> with_hidden = {".dotfile f", ".hidden d", ".hidden/c.txt f", "a.txt f",
                                          "link l",     "sub d",     "sub/b.txt f"};
  EXPECT_EQ(walked(root, {.skip_hidden = false}), with_hidden);
  // A file as the root is its only entry.
  std::vector<std::string> one;
  // Cannot go through walked(), which expects the path to be root joined with relative. Here the
  // path is the root itself and relative is just its file name.
  walk(root / "a.txt", {}, {}, [&] {
    return [&](const WalkEntry& entry) {
      one.push_back(std::string(entry.path) + "|" + std::string(entry.relative));
      return WalkStep::go_on;
    };
  });
  EXPECT_EQ(one, std::vector<std::string>{(root / "a.txt").native() + "|a.txt"});
  // A root that does not exist gives no visits and throws nothing.
  EXPECT_TRUE(walked(temp / "missing").empty());
}

TEST(Walk, SkippedFoldersAreNotEnteredAndDirFdOpensEntries) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  fs::path root = temp / "tree";
  write_file(root / "skip/x.txt");
  write_file(root / "keep/y.txt", "why");
  std::mutex mutex;
  std::vector<std::string> seen;
  walk(root, {}, {}, [&] {
    return [&](const WalkEntry& entry) {
      if (entry.kind == EntryKind::file) {
        // Opens the entry by name relative to its folder's descriptor, without the full path.
        // openat reads up to a NUL, so the name's view must be followed by one.
        int fd = ::openat(entry.dir_fd, entry.name.data(), O_RDONLY | O_CLOEXEC);
        // Zeroed and longer than the file, so the three bytes read end up as a proper string for
        // the comparison below.
        char text[8] = {};
        EXPECT_EQ(::read(fd, text, sizeof text), 3);
        ::close(fd);
        EXPECT_STREQ(text, "why");
      }
      std::lock_guard lock(mutex);
      seen.emplace_back(entry.relative);
      // The skipped folder is itself reported, but x.txt inside it is not.
      return entry.name == "skip" ? WalkStep::skip : WalkStep::go_on;
    };
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "keep/y.txt", "skip"}));
}

// Only the folders along the given path are entered, with the same rules as a whole walk: an
// ignored or hidden folder on the way yields nothing.
TEST(Walk, OnlyBelowEntersTheFoldersAlongThePathAlone) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  fs::path root = temp / "tree";
  write_file(root / "a/b/c.txt");
  write_file(root / "a/b/d/e.txt");
  write_file(root / "a/x.txt");
  // "ab" starts with "a", so a plain text prefix check would wrongly enter this folder.
  write_file(root / "ab/b/c.txt");
  write_file(root / "a/.hid/f.txt");
  write_file(root / ".ignore", "a/skipped/\n");
  write_file(root / "a/skipped/g.txt");
  // Folders on the way are reported themselves, but their other contents, such as a/x.txt, are
  // not.
  EXPECT_EQ(walked(root, {.only_below = "a/b"}),
            (std::vector<std::string>{"a d", "a/b d", "a/b/c.txt f", "a/b/d d", "a/b/d/e.txt f"}));
  EXPECT_EQ(walked(root, {.only_below = "a/skipped"}), std::vector<std::string>{"a d"});
  EXPECT_EQ(walked(root, {.only_below = "a/.hid"}), std::vector<std::string>{"a d"});
  EXPECT_EQ(walked(root, {.only_below = "missing"}), std::vector<std::string>{});
}

TEST(Walk, AVisitorsExceptionEndsTheWalkAndIsThrownToTheCaller) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  // Fifty folders give four threads work to share, so "d7" may come up on any of them. An
  // exception that left a std::thread uncaught would end the process, so the walk has to carry it
  // over to the caller.
  for (int i = 0; i < 50; ++i) write_file(temp / "tree" / ("d" + std::to_string(i)) / "f");
  EXPECT_THROW(walk(temp / "tree", {.threads = 4}, {},
                    [] { return [](const WalkEntry& entry) -> WalkStep {
                      if (entry.name == "d7") throw std::runtime_error("visitor broke");
                      return WalkStep::go_on;
                    }; }),
               std::runtime_error);
}

TEST(Walk, IgnoreFilesOfParentsCountAndGitOnesOnlyInARepository) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  // With this variable out of the way, git's personal ignore file is looked up under HOME/.config,
  // where the "*.glob" rule is written below.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  fs::path outside = temp / "plain", repo = temp / "repo";
  write_file(outside / ".gitignore", "*.txt\n");
  write_file(outside / ".ignore", "*.md\n");
  write_file(outside / "sub/a.txt");
  write_file(outside / "sub/b.md");
  // There is no .git above, so the parent's .gitignore has no say and a.txt stays, while the
  // parent's .ignore still hides b.md.
  EXPECT_EQ(walked(outside / "sub"), std::vector<std::string>{"a.txt f"});
  EXPECT_EQ(walked(outside / "sub", {.parent_ignores = false}), (std::vector<std::string>{"a.txt f", "b.md f"}));

  fs::create_directories(repo / ".git/info");
  write_file(repo / ".gitignore", "*.txt\n");
  write_file(repo / ".git/info/exclude", "*.tmp\n");
  write_file(temp / "home/.config/git/ignore", "*.glob\n");
  // Each name but b.md is hidden by a different source: the repository's .gitignore, its
  // info/exclude and the personal ignore file.
  for (const char* name : {"a.txt", "b.md", "c.tmp", "d.glob"}) write_file(repo / "sub" / name);
  EXPECT_EQ(walked(repo / "sub"), std::vector<std::string>{"b.md f"});
  // One switch turns off all three git sources together.
  EXPECT_EQ(walked(repo / "sub", {.git_ignores = false}),
            (std::vector<std::string>{"a.txt f", "b.md f", "c.tmp f", "d.glob f"}));
}

TEST(Walk, GlobalExcludesFileComesFromTheGitConfiguration) {
  // The later setting wins, keys are compared without case, quotes are removed and the trailing
  // comment is dropped.
  EXPECT_EQ(core_excludes_file("[user]\n\tname = x\n[core]\n\texcludesFile = ~/one\n[core]\n\tExcludesfile = \"/two words\" # c\n"),
            "/two words");
  // A subsection such as [core "x"] is not [core].
  EXPECT_EQ(core_excludes_file("[core \"x\"]\nexcludesfile = /no\n[other]\nexcludesfile = /no\n"), std::nullopt);
  TempDir temp;
  ScopedEnv home("HOME", temp.path().c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", (temp / "xdg").c_str());
  // With nothing configured, the default path is returned even though no such file exists yet.
  EXPECT_EQ(global_excludes_file(), temp / "xdg/git/ignore");
  write_file(temp / "xdg/git/config", "[core]\n excludesFile = /from/xdg\n");
  EXPECT_EQ(global_excludes_file(), fs::path("/from/xdg"));
  write_file(temp / ".gitconfig", "[core]\n excludesFile = ~/mine\n");
  // Both configurations now exist and the one in HOME wins, with "~" replaced by HOME.
  EXPECT_EQ(global_excludes_file(), temp / "mine");
}

// A named pipe where the walk reads an ignore file or git's files is skipped, never waited on:
// opened for reading, it would wait for a writer that never comes.
TEST(Walk, ANamedPipeInPlaceOfAFileItReadsDoesNotHoldTheWalk) {
  for (const char* planted : {"repo/.gitignore", "repo/.ignore", "repo/.git/info/exclude", "repo/.git",
                              "home/.config/git/ignore", "home/.config/git/config", "home/.gitconfig"}) {
    SCOPED_TRACE(planted);
    TempDir temp;
    ScopedEnv home("HOME", (temp / "home").c_str());
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // The other cases need a real .git folder for the tree to count as a repository. When the pipe
    // is .git itself, its place must stay free.
    if (std::string_view(planted) != "repo/.git") fs::create_directories(temp / "repo/.git/info");
    fs::create_directories((temp / planted).parent_path());
    ASSERT_EQ(::mkfifo((temp / planted).c_str(), 0600), 0);
    write_file(temp / "repo/a.txt");

    // Runs on its own thread so that the test can notice a hang. The future waits for that thread
    // when it is destroyed, so a stuck walk has to be released below or the test itself would
    // never end.
    auto walking = std::async(std::launch::async, [&] { return walked(temp / "repo"); });
    if (walking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the walk waits on the pipe";
      // A writer that comes and goes lets the stuck read end.
      ::close(::open((temp / planted).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(walking.get(), std::vector<std::string>{"a.txt f"});
  }
}

// A stop ends a large walk at the next entry. After a stop by the token, each other thread of
// the walk begins at most the one visit it had already decided on; a visitor's stop ends the walk
// long before its end.
TEST(Walk, AStopEndsALargeWalkAtTheNextEntry) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").c_str());
  fs::path root = temp / "big";
  for (int folder = 0; folder < 1000; ++folder) {
    // Fifty folders share each parent: folder 999 becomes d19/e999, which makes 20 parents.
    fs::path dir = root / ("d" + std::to_string(folder / 50)) / ("e" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < 100; ++file) write_file(dir / ("f" + std::to_string(file) + ".c"), "");
  }
  // 20 parents, 1000 folders and 100000 files: 101020 entries.
  constexpr std::size_t kEntries = 20 + 1000 + 1000 * 100;
  constexpr std::size_t kThreads = 4;
  for (bool by_visitor : {false, true}) {
    SCOPED_TRACE(by_visitor ? "visitor" : "token");
    std::stop_source stop;
    std::atomic<std::size_t> seen{0}, after_stop{0};
    std::atomic<bool> stopped{false};
    walk(root, {.threads = kThreads}, stop.get_token(), [&] {
      return [&](const WalkEntry&) {
        if (stopped) ++after_stop;
        // The atomic increment gives each visit its own number, so exactly one visit gets 2000 and
        // triggers the stop.
        if (++seen != 2000) return WalkStep::go_on;
        if (by_visitor) return WalkStep::stop;
        stop.request_stop();
        // Set after the request, so a visit counted in after_stop surely began once the stop had
        // been asked for. The other way round, visits that began before the request could be
        // counted.
        stopped = true;
        return WalkStep::go_on;
      };
    });
    EXPECT_LT(seen.load(), kEntries);
    // The flag is set in the token run alone, so the count means nothing for the visitor's stop.
    // The bound is 3: one visit for each thread other than the one that asked.
    if (!by_visitor) {
      EXPECT_LE(after_stop.load(), kThreads - 1);
    }
  }
}

// The expected number comes from the mask of the calling thread and not from the machine's CPU
// count, which can be larger when the process is confined to some CPUs.
TEST(Walk, UsableCpusFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace velmo::walk

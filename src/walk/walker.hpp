// A parallel walk of a folder tree as a developer's search tools do it: hidden entries skipped,
// ignore files honoured (".gitignore", info/exclude and the global excludes file only inside a
// git repository; ".ignore" everywhere; those of parent folders too), ignored folders never
// entered, links not followed, entry kinds taken from the folder listing (no stat per entry).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

namespace velmo::walk {

enum class EntryKind { file, directory, symlink, other };

// One entry as the walk meets it; the views live until the visitor returns, and a NUL follows
// `path` and `name` (so `name.data()` can go to fstatat or openat with `dir_fd`).
struct WalkEntry {
  std::string_view path;      // the root joined with `relative`
  std::string_view relative;  // "/"-separated below the root; the name when the root is a file
  std::string_view name;      // the last component
  EntryKind kind;
  std::size_t depth;          // 1 for the root's own entries
  int dir_fd;                 // the open folder that holds the entry (for fstatat, openat), or AT_FDCWD
};

// What the visitor wants next: go on; for a folder, do not enter it; or end the whole walk.
enum class WalkStep { go_on, skip, stop };

struct WalkSettings {
  bool skip_hidden = true;     // names starting with "."
  bool git_ignores = true;     // .gitignore, info/exclude, global excludes: only inside a repository
  bool dot_ignore = true;      // ".ignore", anywhere
  bool parent_ignores = true;  // the ignore files of the root's parent folders
  std::size_t threads = 0;     // 0: one per usable CPU
};

using Visitor = std::function<WalkStep(const WalkEntry&)>;

// Walks `root` (a folder, or one file given as its only entry), calling a visitor for every entry
// that is not ignored, folders included; each thread of the walk gets its own visitor from
// `make_visitor`, made on that thread. Returns when every entry was visited, a visitor said
// `stop`, or `stop` was requested. Unreadable folders are skipped silently. The root itself is
// not visited. An exception of a visitor (or of `make_visitor`) ends the walk and is thrown again
// here.
void walk(const std::filesystem::path& root, const WalkSettings& settings, std::stop_token stop,
          const std::function<Visitor()>& make_visitor);

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus();

}  // namespace velmo::walk

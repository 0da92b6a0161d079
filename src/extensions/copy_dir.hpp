// Copying a folder tree into a new place: plugins into the plugins folder, imported skills into
// the skills folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace velmo {

struct CopyDirOptions {
  bool keep_git = false;  // folders named ".git" are copied too
  // With either limit above 0, the tree's regular files are counted first and nothing is copied
  // when there are more files or bytes than that.
  std::size_t max_files = 0;
  std::uintmax_t max_bytes = 0;
};

struct CopyDirError {
  bool too_big = false;  // over a limit of the options; nothing was copied
  std::string text;      // "{path}: {system error}" of the first failure, or empty when too big
};

// Copies `from` into `to` (created with its parents): folders, and regular files with their
// permission bits. Symbolic links, sockets, pipes and devices are skipped, and ".git" unless kept.
// The first failure ends the copy; what was copied stays for the caller to remove.
[[nodiscard]] std::expected<void, CopyDirError> copy_dir_all(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const CopyDirOptions& options = {});

}  // namespace velmo

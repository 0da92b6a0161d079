// What the agent has seen of files: their modification times when it last read them, and the
// rule that Write and Edit change only a file read since its last change.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmo::tools {

class ProjectFiles;

// A modification time: whole seconds since 1970 and nanoseconds below 1,000,000,000.
struct FileTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool operator==(const FileTime&) const = default;
};

struct FileStat {
  std::optional<FileTime> modified;  // none when the file system gives none, or an invalid one
  std::uint64_t size = 0;
  bool is_dir = false;
};

// Path → the modification time seen when the file was read (none when it had none). Paths are
// compared component by component. Entries are only added or replaced. Thread-safe; the lock is
// held for single map operations only.
class FileStamps {
 public:
  void remember(const std::filesystem::path& path, std::optional<FileTime> modified);
  // The entry for the path: none when there is none, else the remembered time (or its absence).
  std::optional<std::optional<FileTime>> find(const std::filesystem::path& path) const;

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& path) const { return std::filesystem::hash_value(path); }
  };
  mutable std::mutex m_mutex;
  std::unordered_map<std::filesystem::path, std::optional<FileTime>, PathHash> m_stamps;
};

void remember_file_stamp(FileStamps& stamps, const std::filesystem::path& path, std::optional<FileTime> modified);

// Succeeds when the path was read and its modification time is still the one seen then (both
// absent counts as the same). Fails with "сначала прочитайте {} инструментом Read — менять файл,
// не видя его, нельзя" for a file never read, "{} изменился после чтения — прочитайте его снова"
// for one changed since. Blocks on the stat of `files`; a failed stat counts as no time.
[[nodiscard]] Status check_read_before_write(const FileStamps& stamps, const ProjectFiles& files,
                                             const std::filesystem::path& path);

}  // namespace velmo::tools

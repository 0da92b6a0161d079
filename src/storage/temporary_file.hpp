// What this module's writers share: the temporary file beside a target that a write fills and
// renames over it, and writing and flushing a descriptor whole.
#pragma once

#include "common/unique_fd.hpp"
#include "storage/storage.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace velmo {

// errno as an error code.
std::error_code last_io_error();

// Writes every byte, again after a short write or an interruption.
[[nodiscard]] IoStatus write_all(int fd, std::string_view bytes);

// fsync, again after an interruption.
[[nodiscard]] IoStatus flush_fd(int fd);

// The temporary file one write created in `folder`, hidden and named after its target: removed
// again unless the rename consumed it. Only a file this write created exclusively is ever
// removed, never one that was there before.
class TemporaryFile {
 public:
  // Created anew, exclusively and without following a link, so its mode applies and neither a
  // planted link nor another writer's temporary file is ever written through.
  [[nodiscard]] static std::expected<std::unique_ptr<TemporaryFile>, std::error_code> create(
      int folder, const std::string& target_name, mode_t mode);

  TemporaryFile(int folder, std::string name, UniqueFd fd);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return m_fd.get(); }
  const std::string& name() const { return m_name; }
  void close() { m_fd.reset(); }  // a failure to close is ignored: the data is flushed by then
  void renamed() { m_renamed = true; }

 private:
  int m_folder;
  std::string m_name;
  UniqueFd m_fd;
  bool m_renamed = false;
};

}  // namespace velmo

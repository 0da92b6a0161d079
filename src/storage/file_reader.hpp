// Reading many whole files one after another, each into a buffer that the reader keeps and
// reuses: one reader per thread of a search over many files (the Grep tool, the chat search).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace velmo {

class WholeFileReader {
 public:
  // The bytes of the file `name` in the folder open as `dir_fd` (a path with AT_FDCWD), valid
  // until the next read; none when it cannot be opened or read, is not a regular file, or holds
  // more than `max_bytes` bytes (counted as it is read, so a file that grows while it is read is
  // refused too). A link in its place is not followed, and a pipe there does not block the open.
  std::optional<std::string_view> read(int dir_fd, const char* name, std::size_t max_bytes);

 private:
  // The buffer grows only when a larger file comes, and keeps what it holds.
  void reserve(std::size_t capacity);

  std::unique_ptr<char[]> m_buffer;
  std::size_t m_capacity = 0;
};

}  // namespace velmo

/*
 * Reads a whole regular file into a buffer that is kept between calls and only grows, so a run
 * over many files seldom allocates. The size from fstat refuses large files early and sizes the
 * buffer, but the bytes actually read decide. The returned view points into that buffer, so the
 * next read overwrites it.
 */
#include "storage/file_reader.hpp"

#include "common/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

std::optional<std::string_view> WholeFileReader::read(int dir_fd, const char* name, std::size_t max_bytes) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  if (std::uint64_t(st.st_size) > max_bytes) return std::nullopt;
  // The spare byte lets the final read, which returns 0, happen without growing the buffer, and
  // keeps the capacity above zero for an empty file.
  reserve(std::size_t(st.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == m_capacity) {
      // The file grew past its size since fstat: read on, up to the limit.
      if (m_capacity > max_bytes) return std::nullopt;
      // With a limit of 100 and a file first seen at 60 bytes, a new buffer goes from 61 to 101;
      // filling that too proves the file too large.
      reserve(std::min(m_capacity * 2, max_bytes + 1));
    }
    ssize_t got = ::read(fd.get(), m_buffer.get() + size, m_capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += std::size_t(got);
  }
  // Still needed after the loop: a buffer kept from an earlier file may be larger than this limit
  // and never fill up.
  if (size > max_bytes) return std::nullopt;
  return std::string_view(m_buffer.get(), size);
}

void WholeFileReader::reserve(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  auto larger = std::make_unique_for_overwrite<char[]>(capacity);
  if (m_capacity > 0) std::memcpy(larger.get(), m_buffer.get(), m_capacity);
  m_buffer = std::move(larger);
  m_capacity = capacity;
}

}  // namespace velmo

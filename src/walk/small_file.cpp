#include "walk/small_file.hpp"

#include "common/unique_fd.hpp"
#include "storage/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::walk {

std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  // O_NONBLOCK: a FIFO opened for reading would otherwise wait for a writer.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  StoredFileBytes text = read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), kSmallFileMaxBytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace velmo::walk

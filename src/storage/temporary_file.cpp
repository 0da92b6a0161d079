/*
 * Creates the temporary file that a write fills before renaming it over its target, and writes and
 * flushes descriptors with interruptions retried. A TemporaryFile removes its file on destruction
 * unless renamed() was called, so an early return on error leaves nothing behind. The folder
 * descriptor is borrowed and must stay open until then.
 */
#include "storage/temporary_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace velmo {

namespace {

constexpr std::size_t kNameMax = 255;  // NAME_MAX of the file systems we write to
constexpr int kTemporaryNameAttempts = 16;

// Hidden, unique per write, and within the length a name may have.
std::string temporary_name(const std::string& name) {
  std::string suffix = "." + new_random_id() + ".tmp";
  // A suffix takes 1 + 16 + 4 = 21 bytes, which leaves 255 - 1 - 21 = 233 for the target's name; a
  // longer name is cut there.
  std::size_t room = kNameMax - 1 - suffix.size();
  return "." + name.substr(0, room) + suffix;
}

}  // namespace

std::error_code last_io_error() { return {errno, std::generic_category()}; }

IoStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_io_error());
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus flush_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_io_error());
  }
  return {};
}

std::expected<std::unique_ptr<TemporaryFile>, std::error_code> TemporaryFile::create(int folder,
                                                                                    const std::string& target_name,
                                                                                    mode_t mode) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = temporary_name(target_name);
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<TemporaryFile>(folder, std::move(name), UniqueFd(fd));
    // Each attempt draws a new identifier, so a taken name is simply passed over.
    if (errno == EINTR || errno == EEXIST) continue;
    return std::unexpected(last_io_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TemporaryFile::TemporaryFile(int folder, std::string name, UniqueFd fd)
    : m_folder(folder), m_name(std::move(name)), m_fd(std::move(fd)) {}

TemporaryFile::~TemporaryFile() {
  m_fd.reset();
  if (!m_renamed) ::unlinkat(m_folder, m_name.c_str(), 0);
}

}  // namespace velmo

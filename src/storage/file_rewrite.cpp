#include "storage/file_rewrite.hpp"

#include "storage/temporary_file.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The attribute list or one attribute's value, asked again while it grows between the calls.
template <class Call>
std::optional<std::string> read_sized(Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Every extended attribute of `from` that this process may set goes to `to`; the others (a
// trusted or security attribute of another's making, a file system without them) are left out.
void copy_attributes(int from, int to) {
  std::optional<std::string> names = read_sized([from](char* out, std::size_t size) {
    return ::flistxattr(from, out, size);
  });
  if (!names) return;
  for (std::size_t at = 0; at < names->size();) {
    std::string name(names->c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    std::optional<std::string> value = read_sized([from, &name](char* out, std::size_t size) {
      return ::fgetxattr(from, name.c_str(), out, size);
    });
    if (value) (void)::fsetxattr(to, name.c_str(), value->data(), value->size(), 0);
  }
}

// What the replacement takes over from the file it replaces: the owner and group (each as far as
// this process may set it; a change of owner clears set-id bits and capabilities, so it comes
// first), the extended attributes, then the mode, which also settles an access list's mask.
IoStatus take_over_metadata(int from, const struct stat& old, int to) {
  if (::fchown(to, old.st_uid, old.st_gid) != 0) (void)::fchown(to, static_cast<uid_t>(-1), old.st_gid);
  copy_attributes(from, to);
  if (::fchmod(to, old.st_mode & 0777) != 0) return std::unexpected(last_io_error());
  return {};
}

// A new file, or an existing one that may be replaced: filled beside it and renamed over it.
IoStatus replace(int folder, const std::string& name, std::string_view bytes, const struct stat* old, int old_fd) {
  // Only the owner may read the new content until it has the old file's mode.
  auto temporary = TRY(TemporaryFile::create(folder, name, old ? 0600 : 0666));
  if (old) TRY(take_over_metadata(old_fd, *old, temporary->fd()));
  TRY(write_all(temporary->fd(), bytes));
  TRY(flush_fd(temporary->fd()));
  temporary->close();
  if (::renameat(folder, temporary->name().c_str(), folder, name.c_str()) != 0)
    return std::unexpected(last_io_error());
  temporary->renamed();
  return flush_fd(folder);
}

IoStatus overwrite(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(last_io_error());
  TRY(write_all(fd, bytes));
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return std::unexpected(last_io_error());
  return flush_fd(fd);
}

// Replacing the file would split it from its other names, or cannot be done in its folder.
bool must_write_in_place(int folder, const struct stat& st) {
  return st.st_nlink > 1 || ::faccessat(folder, ".", W_OK, AT_EACCESS) != 0;
}

}  // namespace

IoStatus rewrite_file_at(int folder, const std::string& name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Opened without waiting (a named pipe would block) and without following a link; the stat of
  // the descriptor is of the very file that is then written or replaced.
  int opened = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0 && errno == ENOENT) return replace(folder, name, bytes, nullptr, -1);
  if (opened < 0) return std::unexpected(last_io_error());
  UniqueFd old(opened);
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(StoredFileError::not_regular_file));
  if (!must_write_in_place(folder, st)) return replace(folder, name, bytes, &st, old.get());
  UniqueFd writable(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!writable) return std::unexpected(last_io_error());
  struct stat now {};
  if (::fstat(writable.get(), &now) != 0) return std::unexpected(last_io_error());
  // Swapped for another file between the two opens: write nothing rather than the wrong file.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return overwrite(writable.get(), bytes);
}

IoStatus rewrite_file(const fs::path& path, std::string_view bytes, FinalLink final_link) {
  fs::path target = path;
  if (final_link == FinalLink::follow) target = TRY(resolve_final_links(path, final_link));
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  fs::path parent = target.parent_path();
  std::error_code error;
  if (!parent.empty()) fs::create_directories(parent, error);
  if (error) return std::unexpected(error);
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_io_error());
  return rewrite_file_at(folder.get(), name, bytes);
}

std::expected<UniqueFd, std::error_code> open_folder_without_links(const fs::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(last_io_error());
  for (const fs::path& component : folder.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_io_error());
    current = std::move(next);
  }
  // The folder itself is opened for reading, so that it can be flushed after a rename in it.
  UniqueFd opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return std::unexpected(last_io_error());
  return opened;
}

}  // namespace velmo

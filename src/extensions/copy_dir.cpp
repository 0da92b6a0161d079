#include "extensions/copy_dir.hpp"

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {
namespace dir_copy {

// The folder is read through descriptors opened relative to their parent with O_NOFOLLOW, so a
// link swapped in during the copy is never followed out of the tree, and a pipe swapped in for a
// file never blocks the open.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

CopyDirError os_error(const fs::path& path, int code) {
  std::string error = io_error_text(std::error_code(code, std::system_category()));
  return {.too_big = false, .text = fmt::format("{}: {}", utf8_lossy(path.native()), error)};
}

enum class EntryKind { folder, file, other };

// The entry's kind, links and special files being `other`; errno set when it cannot be read.
bool entry_kind(int dir_fd, const dirent& entry, EntryKind& kind, struct stat* info) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN || info) {
    struct stat local {};
    struct stat* out = info ? info : &local;
    if (::fstatat(dir_fd, entry.d_name, out, AT_SYMLINK_NOFOLLOW) != 0) return false;
    kind = S_ISDIR(out->st_mode) ? EntryKind::folder : S_ISREG(out->st_mode) ? EntryKind::file : EntryKind::other;
    return true;
  }
  kind = type == DT_DIR ? EntryKind::folder : type == DT_REG ? EntryKind::file : EntryKind::other;
  return true;
}

bool is_dot_name(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Opens a folder of the tree: the root as given (links followed), the ones inside without links.
DirHandle open_folder(int parent_fd, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::openat(parent_fd, name, flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return DirHandle(dir);
}

// Calls `visit(dir, entry, kind)` for each entry that the copy takes, in listing order. Returns
// false with errno set when the folder cannot be read.
template <class Visit>
bool for_each_taken_entry(DIR* dir, const CopyDirOptions& options, bool want_stat, Visit visit) {
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) return errno == 0;
    if (is_dot_name(entry->d_name)) continue;
    if (!options.keep_git && std::strcmp(entry->d_name, ".git") == 0) continue;
    EntryKind kind{};
    struct stat info {};
    if (!entry_kind(dir_fd, *entry, kind, want_stat ? &info : nullptr)) return false;
    if (kind == EntryKind::other) continue;
    if (!visit(*entry, kind, info)) return false;
  }
}

struct Tally {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

bool over_limits(const Tally& tally, const CopyDirOptions& options) {
  return (options.max_files > 0 && tally.files > options.max_files) ||
         (options.max_bytes > 0 && tally.bytes > options.max_bytes);
}

// Counts the files the copy would take; stops as soon as a limit is passed.
std::expected<void, CopyDirError> count_tree(DIR* dir, const fs::path& path, const CopyDirOptions& options,
                                             Tally& tally) {
  std::expected<void, CopyDirError> failure;
  bool ok = for_each_taken_entry(dir, options, true, [&](const dirent& entry, EntryKind kind, const struct stat& info) {
    if (kind == EntryKind::file) {
      ++tally.files;
      tally.bytes += static_cast<std::uintmax_t>(info.st_size);
      return !over_limits(tally, options);
    }
    const fs::path child = path / entry.d_name;
    DirHandle sub = open_folder(::dirfd(dir), entry.d_name, false);
    if (!sub) {
      failure = std::unexpected(os_error(child, errno));
      return false;
    }
    failure = count_tree(sub.get(), child, options, tally);
    return failure.has_value() && !over_limits(tally, options);
  });
  if (!failure) return failure;
  if (!ok && !over_limits(tally, options)) return std::unexpected(os_error(path, errno));
  return {};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Copies the bytes in the kernel where it can, else through a buffer. errno set on failure.
bool copy_bytes(int from, int to) {
  for (;;) {
    ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (moved == 0) return true;
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(to, buffer, static_cast<std::size_t>(got))) return false;
  }
}

// Copies one regular file with its permission bits; the path of the failing side on failure.
std::expected<void, CopyDirError> copy_file_at(int from_dir, int to_dir, const char* name, const fs::path& from_path,
                                               const fs::path& to_path) {
  UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(from_path, errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(os_error(from_path, errno));
  if (!S_ISREG(info.st_mode)) return {};  // replaced by something else since it was listed
  const mode_t mode = info.st_mode & 0777;
  UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(os_error(to_path, errno));
  if (!copy_bytes(in.get(), out.get())) return std::unexpected(os_error(to_path, errno));
  // The umask narrowed the mode given at creation.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(os_error(to_path, errno));
  return {};
}

std::expected<void, CopyDirError> copy_tree(DIR* from, int to_dir, const fs::path& from_path, const fs::path& to_path,
                                            const CopyDirOptions& options) {
  std::expected<void, CopyDirError> failure;
  const int from_fd = ::dirfd(from);
  bool ok = for_each_taken_entry(from, options, false, [&](const dirent& entry, EntryKind kind, const struct stat&) {
    const fs::path source = from_path / entry.d_name;
    const fs::path target = to_path / entry.d_name;
    if (kind == EntryKind::file) {
      failure = copy_file_at(from_fd, to_dir, entry.d_name, source, target);
      return failure.has_value();
    }
    if (::mkdirat(to_dir, entry.d_name, 0777) != 0 && errno != EEXIST) {
      failure = std::unexpected(os_error(target, errno));
      return false;
    }
    DirHandle sub = open_folder(from_fd, entry.d_name, false);
    if (!sub) {
      failure = std::unexpected(os_error(source, errno));
      return false;
    }
    UniqueFd sub_to(::openat(to_dir, entry.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_to) {
      failure = std::unexpected(os_error(target, errno));
      return false;
    }
    failure = copy_tree(sub.get(), sub_to.get(), source, target, options);
    return failure.has_value();
  });
  if (!failure) return failure;
  if (!ok) return std::unexpected(os_error(from_path, errno));
  return {};
}

}  // namespace dir_copy
}  // namespace

std::expected<void, CopyDirError> copy_dir_all(const fs::path& from, const fs::path& to,
                                               const CopyDirOptions& options) {
  using namespace dir_copy;
  DirHandle source = open_folder(AT_FDCWD, from.c_str(), true);
  if (!source) return std::unexpected(os_error(from, errno));
  if (options.max_files > 0 || options.max_bytes > 0) {
    Tally tally;
    if (auto counted = count_tree(source.get(), from, options, tally); !counted) return counted;
    if (over_limits(tally, options)) return std::unexpected(CopyDirError{.too_big = true, .text = {}});
    ::rewinddir(source.get());
  }
  std::error_code error;
  fs::create_directories(to, error);
  if (error) return std::unexpected(os_error(to, error.value()));
  UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) return std::unexpected(os_error(to, errno));
  return copy_tree(source.get(), target.get(), from, to, options);
}

}  // namespace velmo

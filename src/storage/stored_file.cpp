#include "storage/stored_file.hpp"

#include "common/result.hpp"
#include "runtime/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on links in one lookup

class StoredFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmo.stored_file"; }
  std::string message(int code) const override {
    switch (static_cast<StoredFileError>(code)) {
      case StoredFileError::not_regular_file:
        return "не обычный файл";
      case StoredFileError::too_large:
        return "файл слишком большой";
      case StoredFileError::symbolic_link:
        return "символическая ссылка вместо файла";
      case StoredFileError::foreign_owner:
        return "ссылка или файл другого пользователя";
    }
    return "неизвестная ошибка";
  }
};

std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

std::unexpected<std::error_code> failure(StoredFileError error) { return std::unexpected(make_error_code(error)); }

bool is_symbolic_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The link's text; EINVAL when `path` is no link, ENOENT when nothing is there.
std::expected<fs::path, std::error_code> link_text(const fs::path& path, FinalLink final_link) {
  if (final_link == FinalLink::own) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failure(errno);
    if (!S_ISLNK(st.st_mode)) return failure(EINVAL);
    if (st.st_uid != ::geteuid()) return failure(StoredFileError::foreign_owner);
  }
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) return failure(errno);
  if (static_cast<std::size_t>(n) == sizeof buffer) return failure(ENAMETOOLONG);
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// O_NONBLOCK keeps the open from waiting for a writer of a named pipe or for a device; the type
// check after it refuses those before any read.
int open_for_reading(const fs::path& path, FinalLink final_link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (final_link != FinalLink::follow) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Reads to the end, refusing once the file holds more than `max_bytes` (it may grow while read).
StoredFileBytes read_capped(int fd, std::size_t expected_size, std::size_t max_bytes) {
  // Read straight into the string: the size fstat gave, and one byte more to see the end (or a
  // file that grew); past that it grows as it fills.
  const std::size_t over_cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string bytes;
  std::size_t size = 0;
  bytes.resize(std::min(expected_size, max_bytes) + 1);
  for (;;) {
    if (size == bytes.size()) bytes.resize(std::min(std::max<std::size_t>(bytes.size() * 2, 4096), over_cap));
    // One byte more than the cap tells a file at the cap from one over it.
    ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) {
      bytes.resize(size);
      return std::optional<std::string>(std::move(bytes));
    }
    size += static_cast<std::size_t>(n);
    if (size > max_bytes) return failure(StoredFileError::too_large);
  }
}

struct OpenedFile {
  rt::UniqueFd fd;
  std::size_t size = 0;
};

// The regular file at `path`, open for reading; nothing when it does not exist. Refused as
// read_stored_file says. With FinalLink::own the links are followed here, each checked; the file
// at the end is then opened as itself, so a link put in its place meanwhile is refused.
std::expected<std::optional<OpenedFile>, std::error_code> open_stored(const fs::path& path, std::size_t max_bytes,
                                                                      FinalLink final_link) {
  fs::path target = path;
  if (final_link == FinalLink::own) {
    auto resolved = resolve_final_links(path, final_link);
    if (!resolved) return std::unexpected(resolved.error());
    target = std::move(*resolved);
  }
  rt::UniqueFd fd(open_for_reading(target, final_link));
  if (!fd) {
    int error = errno;
    if (error == ENOENT) return std::nullopt;
    // O_NOFOLLOW reports a final link as ELOOP, which otherwise means a loop of links.
    if (error == ELOOP && final_link != FinalLink::follow && is_symbolic_link(target))
      return failure(StoredFileError::symbolic_link);
    return failure(error);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(StoredFileError::not_regular_file);
  if (target != path && st.st_uid != ::geteuid()) return failure(StoredFileError::foreign_owner);
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > max_bytes) return failure(StoredFileError::too_large);
  return OpenedFile{std::move(fd), size};
}

} // namespace

const std::error_category& stored_file_category() {
  static const StoredFileCategory category;
  return category;
}

std::error_code make_error_code(StoredFileError error) { return {static_cast<int>(error), stored_file_category()}; }

std::expected<fs::path, std::error_code> resolve_final_links(const fs::path& path, FinalLink final_link) {
  if (final_link == FinalLink::no_follow) return path;
  fs::path at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto link = link_text(at, final_link);
    if (!link && (link.error() == std::errc::invalid_argument || link.error() == std::errc::no_such_file_or_directory))
      return at;  // not a link, or nothing yet
    if (!link) return std::unexpected(link.error());
    // A relative link is read from the folder that holds it; the kernel resolves that folder.
    at = link->is_absolute() ? *link : at.parent_path() / *link;
  }
  return failure(ELOOP);
}

StoredFileBytes read_stored_file(const fs::path& path, std::size_t max_bytes, FinalLink final_link) {
  auto opened = open_stored(path, max_bytes, final_link);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  return read_capped((*opened)->fd.get(), (*opened)->size, max_bytes);
}

StoredFileBytes read_open_file(int fd, std::size_t size_hint, std::size_t max_bytes) {
  return read_capped(fd, size_hint, max_bytes);
}

StoredLinesRead read_stored_lines(const fs::path& path, std::size_t max_bytes, std::size_t max_line_bytes,
                                  FinalLink final_link) {
  auto opened = open_stored(path, max_bytes, final_link);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<StoredLines>();
  const int fd = (*opened)->fd.get();
  StoredLines lines;
  lines.text.reserve(std::min((*opened)->size, max_bytes));
  std::size_t line_start = 0; // where the line being read begins in lines.text
  std::size_t line_number = 1;
  bool dropping = false;
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) return std::optional<StoredLines>(std::move(lines));
    total += static_cast<std::size_t>(n);
    if (total > max_bytes) return failure(StoredFileError::too_large);
    std::string_view rest(buffer, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      std::size_t feed = rest.find('\n');
      const bool ends_line = feed != std::string_view::npos;
      std::string_view piece = rest.substr(0, ends_line ? feed + 1 : rest.size());
      rest.remove_prefix(piece.size());
      if (!dropping) {
        lines.text += piece;
        if (lines.text.size() - line_start - (ends_line ? 1 : 0) > max_line_bytes) {
          lines.text.resize(line_start);
          lines.dropped.push_back(line_number);
          dropping = true;
        }
      }
      if (ends_line) {
        dropping = false;
        line_start = lines.text.size();
        ++line_number;
      }
    }
  }
}

} // namespace velmo

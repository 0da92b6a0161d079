#include "storage/linked_file.hpp"

#include "common/utf8.hpp"
#include "storage/secret_paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

class LinkRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmo.link_refusal"; }
  std::string message(int code) const override {
    switch (static_cast<LinkRefusalKind>(code)) {
      case LinkRefusalKind::outside:
        return "ссылка ведёт за пределы папки";
      case LinkRefusalKind::secret:
        return "ссылка ведёт к файлу с секретами";
    }
    return "неизвестная ошибка";
  }
};

std::unexpected<std::error_code> link_failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

// The real path of an existing file; none with errno set when it cannot be resolved.
std::optional<fs::path> resolved_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Whether `path` is `root` or lies below it, name by name (/ab is not below /a).
bool lies_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Opens `path` with no link allowed anywhere on the way (ELOOP at one); ENOSYS on a kernel
// without openat2.
int open_with_no_link(const fs::path& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Opens `real` (absolute, already resolved) refusing any link on the way: the kernel's
// RESOLVE_NO_SYMLINKS where it has it, else O_NOFOLLOW on the last name alone.
int open_without_links(const fs::path& real) {
  const int fd = open_with_no_link(real);
  if (fd >= 0 || errno != ENOSYS) return fd;
  for (;;) {
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Nothing at the path (a link that leads nowhere included): nothing to read.
bool is_nothing_there(int error) { return error == ENOENT || error == ENOTDIR; }

// The opened file when it is a regular one; refused as read_stored_file refuses the rest.
LinkedOpen regular_file(UniqueFd fd) {
  LinkedFile file{std::move(fd), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return {link_failure(errno), std::nullopt};
  if (S_ISDIR(file.status.st_mode)) return {link_failure(EISDIR), std::nullopt};
  if (!S_ISREG(file.status.st_mode))
    return {std::unexpected(make_error_code(StoredFileError::not_regular_file)), std::nullopt};
  return {std::optional<LinkedFile>(std::move(file)), std::nullopt};
}

// The common case, no link anywhere on the way: the path as written is the real one, so it is
// judged as written and opened with no link allowed. None when a link is met (or the kernel
// cannot refuse one), or the path as written is not plainly inside and harmless: the full rule
// decides those.
std::optional<LinkedOpen> open_with_no_link_on_the_way(const fs::path& path, const std::optional<fs::path>& folder) {
  std::error_code error;
  const fs::path written = fs::absolute(path, error).lexically_normal();
  if (error) return std::nullopt;
  if (folder) {
    const fs::path written_folder = fs::absolute(*folder, error).lexically_normal();
    if (error || !lies_below(written, written_folder)) return std::nullopt;
  }
  if (is_secret_path(written)) return std::nullopt;
  UniqueFd fd(open_with_no_link(written));
  if (fd) return regular_file(std::move(fd));
  if (is_nothing_there(errno)) return LinkedOpen{std::optional<LinkedFile>(), std::nullopt};
  return std::nullopt;
}

}  // namespace

const std::error_category& link_refusal_category() {
  static const LinkRefusalCategory category;
  return category;
}

std::error_code make_error_code(LinkRefusalKind kind) { return {static_cast<int>(kind), link_refusal_category()}; }

std::string link_refusal_note(const LinkRefusal& refusal) {
  const std::string path = utf8_lossy(refusal.path.native());
  const std::string target = utf8_lossy(refusal.target.native());
  if (refusal.kind == LinkRefusalKind::secret)
    return fmt::format("Файл {} пропущен: ссылка ведёт к файлу с секретами ({})", path, target);
  return fmt::format("Файл {} пропущен: ссылка ведёт за пределы своей папки ({})", path, target);
}

std::optional<LinkRefusal> link_refusal(const fs::path& path, const fs::path& real,
                                        const std::optional<fs::path>& folder) {
  if (folder && !lies_below(real, *folder)) return LinkRefusal{path, real, LinkRefusalKind::outside};
  if (is_secret_path(real)) return LinkRefusal{path, real, LinkRefusalKind::secret};
  return std::nullopt;
}

LinkedOpen open_linked_file(const fs::path& path, const std::optional<fs::path>& folder) {
  if (std::optional<LinkedOpen> opened = open_with_no_link_on_the_way(path, folder)) return std::move(*opened);
  std::optional<fs::path> real_folder;
  if (folder) {
    real_folder = resolved_path(*folder);
    if (!real_folder && is_nothing_there(errno)) return {std::optional<LinkedFile>(), std::nullopt};
    if (!real_folder) return {link_failure(errno), std::nullopt};
  }
  const std::optional<fs::path> real = resolved_path(path);
  if (!real && is_nothing_there(errno)) return {std::optional<LinkedFile>(), std::nullopt};
  if (!real) return {link_failure(errno), std::nullopt};
  if (std::optional<LinkRefusal> refusal = link_refusal(path, *real, real_folder))
    return {std::unexpected(make_error_code(refusal->kind)), std::move(refusal)};

  // A link put on the way since the check fails the open (ELOOP): the file is not read.
  UniqueFd fd(open_without_links(*real));
  if (!fd) return {link_failure(errno), std::nullopt};
  return regular_file(std::move(fd));
}

LinkedRead read_linked_file(const fs::path& path, const std::optional<fs::path>& folder, std::size_t max_bytes) {
  LinkedOpen opened = open_linked_file(path, folder);
  if (!opened.file) return {std::unexpected(opened.file.error()), std::move(opened.refusal)};
  if (!*opened.file) return {std::optional<std::string>(), std::nullopt};
  const LinkedFile& file = **opened.file;
  const auto size = static_cast<std::size_t>(file.status.st_size);
  if (size > max_bytes) return {std::unexpected(make_error_code(StoredFileError::too_large)), std::nullopt};
  return {read_open_file(file.fd.get(), size, max_bytes), std::nullopt};
}

}  // namespace velmo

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

// Opens `real` (absolute, already resolved) refusing any link on the way: the kernel's
// RESOLVE_NO_SYMLINKS where it has it, else O_NOFOLLOW on the last name alone.
int open_without_links(const fs::path& real) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, real.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    break;
  }
  for (;;) {
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Nothing at the path (a link that leads nowhere included): nothing to read.
bool is_nothing_there(int error) { return error == ENOENT || error == ENOTDIR; }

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
  LinkedFile file{UniqueFd(open_without_links(*real)), {}};
  if (!file.fd) return {link_failure(errno), std::nullopt};
  if (::fstat(file.fd.get(), &file.status) != 0) return {link_failure(errno), std::nullopt};
  if (S_ISDIR(file.status.st_mode)) return {link_failure(EISDIR), std::nullopt};
  if (!S_ISREG(file.status.st_mode))
    return {std::unexpected(make_error_code(StoredFileError::not_regular_file)), std::nullopt};
  return {std::optional<LinkedFile>(std::move(file)), std::nullopt};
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

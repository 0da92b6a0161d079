#include "storage/storage.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor once; a failure to close is ignored, as the writer does not rely on it.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

IoStatus create_parent_folders(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(error);
  return {};
}

IoStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// Flushes the folder so that the rename itself survives a power loss.
IoStatus flush_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  Fd guard(fd);
  return flush(fd);
}

// The temporary file is always created anew, exclusively and without following a link, so its
// mode applies and a planted symbolic link never redirects the write.
std::expected<int, std::error_code> create_temporary(const fs::path& tmp, bool is_private) {
  ::unlink(tmp.c_str());
  mode_t mode = is_private ? 0600 : 0666;
  for (;;) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoStatus write_temporary_and_rename(int fd, const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  Fd guard(fd);
  if (auto r = write_all(fd, bytes); !r) return r;
  if (auto r = flush(fd); !r) return r;
  guard.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

template <class Json>
std::string pretty(const Json& value) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::strict);
  text += '\n';
  return text;
}

template <class Json>
Status save(const JsonFile& file, const Json& value) {
  std::string text;
  try {
    text = pretty(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("не удалось сохранить {}: {}", file_name_string(file.path), e.what()));
  }
  if (auto r = atomic_write(file.path, text, file.is_private); !r)
    return fail(fmt::format("не удалось сохранить {}: {}", file_name_string(file.path), io_error_text(r.error())));
  return {};
}

constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Renames without replacing an existing file; false with errno set when it did not happen.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: check first, accepting the small race.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

IoStatus atomic_write(const fs::path& target, std::string_view bytes, bool is_private) {
  if (auto r = create_parent_folders(target); !r) return r;
  fs::path tmp = target;
  tmp += ".tmp";
  auto fd = create_temporary(tmp, is_private);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_temporary_and_rename(*fd, tmp, target, bytes); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return flush_folder(target.parent_path());
}

std::string pretty_json(const nlohmann::json& value) { return pretty(value); }
std::string pretty_json(const nlohmann::ordered_json& value) { return pretty(value); }

Status save_json_value(const JsonFile& file, const nlohmann::json& value) { return save(file, value); }
Status save_json_value(const JsonFile& file, const nlohmann::ordered_json& value) { return save(file, value); }

std::optional<fs::path> set_aside_file(const fs::path& path, std::string_view tag) {
  std::string base = path.filename().native() + fmt::format(".{}-{}", tag, unix_now());
  for (int n = 1;; ++n) {
    fs::path candidate = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (rename_no_replace(path, candidate)) return candidate;
    if (errno != EEXIST && errno != ENOTEMPTY) return std::nullopt;
  }
}

void set_aside_corrupt_file(const fs::path& path) {
  if (!set_aside_file(path, "broken")) return;
  std::string line = fmt::format("{} повреждён — отложен рядом, начат новый\n", file_name_string(path));
  std::fputs(line.c_str(), stderr);
}

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "..") return "";
  if (path == path.root_path()) return "";
  return utf8_lossy(name.native());
}

std::string new_random_id() {
  unsigned char bytes[12];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    std::string line = fmt::format("системный генератор случайных чисел: {}\n", io_error_text(last_error()));
    std::fputs(line.c_str(), stderr);
    std::abort();
  }
  std::string id;
  id.reserve(16);
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id += kUrlSafeAlphabet[(n >> shift) & 0x3F];
  }
  return id;
}

bool is_valid_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!is_id_byte(c)) return false;
  return true;
}

std::string io_error_text(const std::error_code& error) { return error.message(); }

Status io_error_text(const IoStatus& outcome) {
  if (outcome) return {};
  return fail(io_error_text(outcome.error()));
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace velmo

#include "storage/storage.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "runtime/unique_fd.hpp"
#include "storage/temporary_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

template <class T>
using IoResult = std::expected<T, std::error_code>;

IoStatus create_parent_folders(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(error);
  return {};
}

IoResult<rt::UniqueFd> open_folder(const fs::path& folder) {
  rt::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_io_error());
  return fd;
}

// A file that FinalLink::own reached through a link is replaced only when it is a regular file of
// this user, or absent.
IoStatus check_linked_file(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? IoStatus{} : std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(StoredFileError::not_regular_file));
  if (st.st_uid != ::geteuid()) return std::unexpected(make_error_code(StoredFileError::foreign_owner));
  return {};
}

// The permission bits to keep, when asked for and the target is a regular file now.
std::optional<mode_t> kept_mode(int folder, const std::string& name, const WriteOptions& options) {
  if (!options.keep_mode) return std::nullopt;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

std::atomic<AtomicWriteStepHook> g_step_hook{nullptr};

void step_done(std::string_view step) {
  if (AtomicWriteStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

IoStatus fill_and_rename(TemporaryFile& temporary, int folder, const std::string& name, std::optional<mode_t> mode,
                         std::string_view bytes) {
  if (mode && ::fchmod(temporary.fd(), *mode) != 0) return std::unexpected(last_io_error());
  TRY(write_all(temporary.fd(), bytes));
  step_done("written");
  TRY(flush_fd(temporary.fd()));
  step_done("flushed");
  temporary.close();
  if (::renameat(folder, temporary.name().c_str(), folder, name.c_str()) != 0) return std::unexpected(last_io_error());
  temporary.renamed();
  step_done("renamed");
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
  WriteOptions options{.is_private = file.is_private, .final_link = FinalLink::own};
  if (auto r = atomic_write(file.path, text, options); !r)
    return fail(fmt::format("не удалось сохранить {}: {}", file_name_string(file.path), io_error_text(r.error())));
  return {};
}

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

IoStatus atomic_write(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  TRY(create_parent_folders(target));
  fs::path path = TRY(resolve_final_links(target, options.final_link));
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // One descriptor of the folder for creating, renaming and flushing, so all three act on the
  // same folder even if its path changes meanwhile.
  rt::UniqueFd folder = TRY(open_folder(path.parent_path()));
  if (options.final_link == FinalLink::own && path != target) TRY(check_linked_file(folder.get(), name));
  std::optional<mode_t> mode = kept_mode(folder.get(), name, options);
  // A file that keeps its mode gets it only once written: until then only its owner may read it.
  mode_t initial = options.is_private || mode ? 0600 : 0666;
  auto temporary = TRY(TemporaryFile::create(folder.get(), name, initial));
  step_done("created");
  TRY(fill_and_rename(*temporary, folder.get(), name, mode, bytes));
  // The rename itself survives a power loss only once the folder is flushed.
  TRY(flush_fd(folder.get()));
  step_done("folder flushed");
  return {};
}

void set_atomic_write_step_hook(AtomicWriteStepHook hook) { g_step_hook.store(hook, std::memory_order_relaxed); }

IoStatus atomic_write(const fs::path& target, std::string_view bytes, bool is_private) {
  return atomic_write(target, bytes, WriteOptions{.is_private = is_private});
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

bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "..") return "";
  if (path == path.root_path()) return "";
  return utf8_lossy(name.native());
}

std::string random_token(std::size_t count) {
  constexpr std::size_t kMaxPerCall = 256; // getentropy's limit
  std::string bytes(count, '\0');
  for (std::size_t at = 0; at < count; at += kMaxPerCall) {
    if (::getentropy(bytes.data() + at, std::min(kMaxPerCall, count - at)) == 0) continue;
    std::string line = fmt::format("системный генератор случайных чисел: {}\n", io_error_text(last_io_error()));
    std::fputs(line.c_str(), stderr);
    std::abort();
  }
  return url_safe_base64(bytes);
}

std::string new_random_id() { return random_token(12); }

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

std::int64_t unix_now_signed() { return static_cast<std::int64_t>(unix_now()); }

} // namespace velmo

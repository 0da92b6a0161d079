// Admitting folders to the asset scheme and resolving its addresses.
#include "desktop/gtk/asset_scope.hpp"

#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::gtk {

namespace {

// Percent-decodes the whole text; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%2" has size 2, so i + 2 reaches the end and the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = velmo::hex_digit_value(text[i + 1]), low = velmo::hex_digit_value(text[i + 2]);
    // A decoded NUL would cut the name short once it is passed on as a C string.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out += char(high * 16 + low);
    i += 2;
  }
  return out;
}

// The names below `folder` that lead to `file`; none when `file` is not below it.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& file, const std::filesystem::path& folder) {
  // Compares whole path components, so /home/u does not cover /home/user/a.png.
  auto [folder_end, file_end] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (folder_end != folder.end()) return std::nullopt;
  std::vector<std::string> names;
  for (auto part = file_end; part != file.end(); ++part) {
    std::string name = part->string();
    if (name.empty()) continue;  // a trailing separator
    // O_NOFOLLOW does not stop "..", which would climb out of the folder during the descent.
    if (name == "." || name == "..") return std::nullopt;
    names.push_back(std::move(name));
  }
  // The folder itself is no match, which also guarantees open() a last name to use.
  if (names.empty()) return std::nullopt;
  return names;
}

std::string errno_text() { return std::strerror(errno); }

} // namespace

velmo::Status AssetScope::allow_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return velmo::fail(fmt::format("the folder {} is not an absolute path", folder.string()));
  // O_PATH gives a handle that serves as a starting point for openat without needing read
  // permission on the folder. Both path forms below share it.
  auto handle = std::make_shared<velmo::UniqueFd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!*handle) return velmo::fail(fmt::format("{}: {}", folder.string(), errno_text()));
  std::vector<std::filesystem::path> forms{folder.lexically_normal()};
  std::error_code error;
  auto resolved = std::filesystem::canonical(folder, error);
  // Addresses may use either spelling when a parent folder is a link. If resolving fails, the
  // normalised form alone is admitted.
  if (!error && resolved != forms.front()) forms.push_back(resolved);
  std::lock_guard lock(m_mutex);
  for (auto& form : forms) m_folders.push_back(Folder{std::move(form), handle});
  return {};
}

velmo::Result<velmo::UniqueFd> AssetScope::open(std::string_view url_path) const {
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  // The leading slashes are already gone, so the path's own first slash must be encoded:
  // "/%2Fhome%2Fa.png" gives /home/a.png, but "/home/a.png" gives a relative path and fails below.
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty()) return velmo::fail("malformed asset address");
  std::filesystem::path path(*decoded);
  if (!path.is_absolute()) return velmo::fail(fmt::format("{} is not an absolute path", path.string()));
  std::shared_ptr<velmo::UniqueFd> folder;
  std::vector<std::string> names;
  {
    // The lock covers the lookup only; the copied shared_ptr keeps the folder's descriptor open
    // afterwards.
    std::lock_guard lock(m_mutex);
    for (const auto& admitted : m_folders) {
      auto below = names_below(path, admitted.path);
      if (!below) continue;
      folder = admitted.handle;
      names = std::move(*below);
      break;
    }
  }
  if (!folder) return velmo::fail(fmt::format("{} is outside the folders admitted to the asset scheme", path.string()));
  // Down one name at a time from the pinned folder; no link is followed on the way.
  velmo::UniqueFd current;
  int at = folder->get();
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // The openat call is evaluated before reset replaces the handle that `at` refers to, so the
    // parent is still open. For a/b/c.png this opens a, then b.
    current.reset(::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return velmo::fail(fmt::format("{}: {}", path.string(), errno_text()));
    at = current.get();
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  velmo::UniqueFd file(::openat(at, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return velmo::fail(fmt::format("{}: {}", path.string(), errno_text()));
  struct stat info {};
  // Checks the opened descriptor, not the name, so the file tested is the file returned.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return velmo::fail(fmt::format("{} is not a file", path.string()));
  }
  return file;
}

} // namespace desktop::gtk

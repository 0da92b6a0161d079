// Admitting folders to the asset scheme and resolving its addresses.
#include "desktop/gtk/asset_scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace desktop::gtk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes the whole text; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += char(high * 16 + low);
    i += 2;
  }
  return out;
}

bool is_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto [folder_end, file_end] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return folder_end == folder.end();
}

} // namespace

velmo::Status AssetScope::allow_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return velmo::fail(fmt::format("the folder {} is not an absolute path", folder.string()));
  std::vector<std::filesystem::path> forms{folder.lexically_normal()};
  std::error_code error;
  auto resolved = std::filesystem::canonical(folder, error);
  if (!error) forms.push_back(resolved);
  std::lock_guard lock(m_mutex);
  for (auto& form : forms) {
    if (std::find(m_folders.begin(), m_folders.end(), form) == m_folders.end()) m_folders.push_back(std::move(form));
  }
  return {};
}

velmo::Result<std::filesystem::path> AssetScope::resolve(std::string_view url_path) const {
  while (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty()) return velmo::fail("malformed asset address");
  std::filesystem::path path(*decoded);
  if (!path.is_absolute()) return velmo::fail(fmt::format("{} is not an absolute path", path.string()));
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return velmo::fail(fmt::format("{}: {}", path.string(), error.message()));
  if (!std::filesystem::is_regular_file(resolved, error)) return velmo::fail(fmt::format("{} is not a file", path.string()));
  std::lock_guard lock(m_mutex);
  for (const auto& folder : m_folders) {
    // Both sides resolved: a link inside an admitted folder that points outside it is refused.
    std::error_code folder_error;
    auto folder_resolved = std::filesystem::canonical(folder, folder_error);
    if (!folder_error && is_inside(resolved, folder_resolved)) return resolved;
  }
  return velmo::fail(fmt::format("{} is outside the folders admitted to the asset scheme", path.string()));
}

} // namespace desktop::gtk

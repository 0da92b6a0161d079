#include "storage/secret_paths.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmo {

namespace {

template <class List>
bool in_list(std::string_view text, const List& list) {
  return std::ranges::find(list, text) != std::end(list);
}

template <class List>
bool has_any_part(std::string_view text, const List& parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

template <class List>
bool has_any_ending(std::string_view text, const List& endings) {
  return std::ranges::any_of(endings, [&](std::string_view end) { return text.ends_with(end); });
}

// The names of a path's components, as text (invalid UTF-8 replaced).
std::vector<std::string> secret_component_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  const std::string_view text = path.native();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    if (end > at) names.push_back(utf8_lossy(text.substr(at, end - at)));
    at = end + 1;
  }
  return names;
}

}  // namespace

bool is_secret_file_name(std::string_view name) {
  using namespace secret_names;
  if (has_any_ending(name, kHarmlessEndings)) return false;
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view extension = has_extension ? name.substr(dot + 1) : std::string_view();
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  if (in_list(name, kFileNames)) return true;
  if (name == ".env" || name.starts_with(".env.")) return true;
  if (extension == "env" || in_list(extension, kKeyExtensions)) return true;
  if (!in_list(extension, kTextExtensions)) return false;
  return has_any_part(stem, kSecretWords) || has_any_ending(stem, kSecretStemEndings);
}

bool is_secret_path(const std::filesystem::path& path) {
  using namespace secret_names;
  const std::vector<std::string> names = secret_component_names(path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (in_list(names[i], kFolders)) return true;
    if (names[i] == ".config" && i + 1 < names.size() && in_list(names[i + 1], kConfigFolders)) return true;
  }
  if (names.empty()) return false;
  return is_secret_file_name(unicode_lower(names.back()));
}

}  // namespace velmo

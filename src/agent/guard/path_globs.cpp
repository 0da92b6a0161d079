/*
 * Compares patterns with known names by text alone. For paths, both sides are normalised and split
 * into components, which are compared in pairs; fnmatch is used only where the pattern holds a
 * glob character. The literal count is independent of matching.
 */
#include "agent/guard/path_globs.hpp"

#include "agent/guard/guard_paths.hpp"

#include <fnmatch.h>

#include <string>

namespace velmo::guard {

bool has_glob_characters(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

bool glob_matches(std::string_view pattern, std::string_view name) {
  if (!has_glob_characters(pattern)) return pattern == name;
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PERIOD) == 0;
}

std::size_t glob_literal_count(std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?') continue;
    if (c == '[') {
      // Starting two places on keeps []a] one set, whose first member is the bracket. An unclosed
      // [ counts as a literal.
      const std::size_t close = pattern.find(']', i + 2);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    ++count;
  }
  return count;
}

bool may_name_folder_or_parent(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto parts = path_component_texts(path.lexically_normal());
  const auto folder_parts = path_component_texts(folder.lexically_normal());
  if (parts.empty() || parts.size() > folder_parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!glob_matches(parts[i], folder_parts[i])) return false;
  return true;
}

} // namespace velmo::guard

/*
 * Maps file names to media types through a hash table built once, on first use, from the included
 * entries.
 */
#include "common/media_types.hpp"

#include "common/ascii.hpp"

#include <unordered_map>
#include <utility>

namespace velmo {

namespace {

// {extension, type} pairs in the order of the source table.
constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
#include "media_types_table.inc"
};

const std::unordered_map<std::string_view, std::string_view>& table() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> first;
    first.reserve(std::size(kEntries));
    for (const auto& [extension, type] : kEntries) first.emplace(extension, type);  // the first one wins
    return first;
  }();
  return map;
}

}  // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  // The key is lower-cased, so table entries must be lower case to be found.
  auto found = table().find(ascii_lower(extension));
  if (found == table().end()) return std::nullopt;
  return found->second;
}

std::string media_type_from_name(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  // A leading dot starts no extension, so ".png" gets the default. "a.tar.gz" looks up "gz", and
  // "a." passes an empty extension, which also ends in the default.
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultMediaType);
  return std::string(media_type_for_extension(file_name.substr(dot + 1)).value_or(kDefaultMediaType));
}

}  // namespace velmo

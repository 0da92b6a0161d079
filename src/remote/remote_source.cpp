/*
 * Shortens a repository address by plain text trimming, without parsing it, and joins the folder
 * on.
 */
#include "remote/remote_source.hpp"

namespace velmo {

std::string remote_source_label(std::string_view url, std::string_view path) {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view suffix = ".git";
  while (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  while (url.ends_with(suffix)) url.remove_suffix(suffix.size());
  std::string label(url);
  if (!path.empty()) {
    label += '/';
    label += path;
  }
  return label;
}

}  // namespace velmo

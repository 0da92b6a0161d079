// Page addresses of the embedded interface.
#include "desktop/schemes.hpp"

#include <fmt/format.h>

namespace desktop {

namespace {

// Builds page addresses and tests them against origins by comparing text, without parsing or
// normalising, so case and spelling must match exactly.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

} // namespace

bool is_under_origin(std::string_view url, const std::vector<std::string>& origins) {
  for (const auto& origin : origins) {
    if (!url.starts_with(origin)) continue;
    if (url.size() == origin.size() || url[origin.size()] == '/') return true;
  }
  return false;
}

std::string interface_page_url(std::string_view page) {
  if (has_scheme(page)) return std::string(page);
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  // Leading slashes are gone by now, so "/index.html" and "index.html" give the same address.
  return fmt::format("{}/{}", interface_origin, page);
}

} // namespace desktop

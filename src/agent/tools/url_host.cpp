#include "agent/tools/url_host.hpp"

#include "common/unicode.hpp"
#include "site/url.hpp"

namespace velmo::tools {

std::optional<std::string> url_host(std::string_view text) {
  const auto url = parse_url(trim_unicode(text));
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return unicode_lower(*url->host);
}

}  // namespace velmo::tools

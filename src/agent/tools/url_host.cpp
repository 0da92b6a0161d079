/*
 * Reduces an address to the parts that a rule or a connection needs, its host and its port.
 */
#include "agent/tools/url_host.hpp"

#include "common/unicode.hpp"
#include "site/url.hpp"

#include <charconv>

namespace velmo::tools {

std::optional<std::string> url_host(std::string_view text) {
  const auto url = parse_url(trim_unicode(text));
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return unicode_lower(*url->host);
}

int url_port(const Url& url) {
  int port = 0;
  const auto [end, error] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  // All of the port text must be a positive number: "8080" gives 8080, while "80x" or an empty
  // port falls to the default.
  if (error == std::errc() && end == url.port.data() + url.port.size() && port > 0) return port;
  return url.scheme == "http" ? 80 : 443;
}

}  // namespace velmo::tools

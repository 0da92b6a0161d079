// The rules a followed redirect obeys: where it leads, which method and body go along, and
// which headers are credentials that stay with their origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/error.hpp"
#include "http/request.hpp"

namespace velmo::http {

bool is_redirect_status(int status);

// "scheme://host:port" with the scheme's default port filled in; none for a URL that does not
// parse or has no host.
std::optional<std::string> origin_of(std::string_view url);

// The absolute http or https URL that `location` (absolute or relative) names from `base`.
HttpResult<std::string> resolve_redirect(std::string_view base, std::string_view location);

struct RedirectMethod {
  std::string method;
  bool keeps_body = true;
};

// 303 turns every method but HEAD into a GET without body, 301 and 302 do so for POST;
// 307 and 308 keep both.
RedirectMethod method_after_redirect(int status, std::string_view method);

// Cookie, Authorization, Proxy-Authorization, the API key headers (X-Api-Key, Api-Key,
// X-Goog-Api-Key), whatever the case of their names, and every header the caller marked secret.
bool is_credential(const Header& header);

// Headers that describe a body, dropped with it.
bool is_body_header(std::string_view name);

} // namespace velmo::http

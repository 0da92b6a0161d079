// The host of an address that a tool call names, as the allow rules and web fetches compare it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {
struct Url;
}

namespace velmo::tools {

// The lower-cased host of `text` (trimmed of white space, then parsed as an absolute URL); none
// when it does not parse or has no host ("mailto:a@b", "file:///x").
std::optional<std::string> url_host(std::string_view text);

// The URL's port, else its scheme's default (80 for http, 443 otherwise).
int url_port(const Url& url);

}  // namespace velmo::tools

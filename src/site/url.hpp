// Absolute URLs as the site rules and the link routing read them: the scheme, the authority
// when there is one, and the normalised text that is handed on. Hierarchical URLs
// ("scheme://...") go through libcurl's parser; URLs without an authority ("mailto:a@b") keep
// their text after the colon as an opaque path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct Url {
  std::string text;    // the whole URL as serialised after parsing
  std::string scheme;  // lower case, without the colon
  // For a URL with an authority: the host (lower case for the web schemes, IPv6 in brackets)
  // and the port, left out when it is the scheme's default one.
  std::optional<std::string> host;
  std::string port;
  std::string path;  // for an opaque URL: everything after the colon
  // The user name and password of the authority when the URL carries them (a user name may be
  // empty: "http://@host/"); the query and fragment without their "?" and "#", none when absent
  // or empty. An opaque URL has none of them.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_authority() const { return host.has_value(); }
};

// Parses an absolute URL. Tabs and line breaks are dropped and controls and blanks at either end
// trimmed, as browsers do; a text without a scheme, or one the parser refuses, gives none.
std::optional<Url> parse_url(std::string_view text);

// Resolves a reference (absolute, or relative such as "/api/x?y") against `base`, which must
// have an authority. Percent-encoded dot segments ("%2e", ".%2E", ...) count as dot segments, so
// they are removed like plain ones.
std::optional<Url> resolve_reference(const Url& base, std::string_view reference);

// A copy of `url`, which must have an authority, with another path, query and fragment (none
// leaves the URL without one) and without a user name or password. None for a URL without an
// authority, or a part the parser refuses.
std::optional<Url> url_with(const Url& url, std::string_view path, std::optional<std::string_view> query,
                            std::optional<std::string_view> fragment);

// True for the schemes whose origin is a (scheme, host, port) tuple.
bool has_tuple_origin(std::string_view scheme);

}  // namespace velmo

// The service's web site: which addresses belong to it, which paths may be called as its API,
// which of its pages the program opens, and which interface route a link of the program's own
// scheme leads to. Pure functions over parsed URLs; they take no lock and never fail.
#pragma once

#include "common/result.hpp"
#include "site/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The program's own URL scheme, under which the system hands it deep links.
inline constexpr std::string_view deep_link_scheme = "velmo";

// The site's base address from the configuration (VELMO_SITE_URL, else the built-in one). Fails
// with "адрес сайта {}: {}" (the text, the reason) when it is not an absolute URL with a host.
[[nodiscard]] Result<Url> configured_site();

// "scheme://host[:port]" (the port only when it is not the scheme's default), or "null" for an
// opaque origin.
std::string url_origin(const Url& url);

// True when `other` is on the site: the same origin, or the site's host with "www." in front
// under the same scheme (any port). The rule works one way: a "www." site does not take the
// bare host.
bool same_site(const Url& site, const Url& other);

// The address of an API call: `path` must start with "/api/" and hold no backslash, and the
// resolved address must still be on the site under "/api/".
std::optional<Url> api_url(const Url& site, std::string_view path);

// A page of the site; anything that would leave the site gives the site's base address.
Url site_page_url(const Url& site, std::string_view path);

// The interface route of a deep link ("velmo://open/chat/1" -> "/chat/1"), or none for another
// scheme or a route with characters outside letters, digits and "/-_.?=&%#".
std::optional<std::string> deep_link_path(const Url& url);

// The command open_site: the site's page `path` in the default browser. Fails with the
// opener's text.
[[nodiscard]] Status open_site(const desktop::AppHandle& app, std::string_view path);

}  // namespace velmo

// The service's site address: a build setting that the environment variable VELMO_SITE_URL
// overrides at start. Everything derived from it (the content policy's site origins, the
// updater's endpoint, the menu's site items) reads it through here.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velmo {

inline constexpr const char* site_url_variable = "VELMO_SITE_URL";

// The configured text: VELMO_SITE_URL when it is set and not empty, else the built-in address.
std::string site_url_setting();

// An absolute URL with a host, as parsed at start.
struct SiteAddress {
  std::string url;     // the whole address, normalised by the parser
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // empty when the address names none

  // scheme://host[:port], without a path.
  std::string origin() const;
  // The origin of the site's www sub-domain: the same with "www." before the host.
  std::string www_origin() const;
  // Where the updater reads its manifest: the origin and "/desktop/latest.json".
  std::string updater_endpoint() const;
};

// Fails with the parser's reason when the text is not an absolute URL with a host.
[[nodiscard]] Result<SiteAddress> parse_site_address(std::string_view text);

}  // namespace velmo

// The URL schemes under which the shell serves its pages: the embedded interface under its own
// origin, attachments under the asset scheme. Both back ends and the configuration use these.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view interface_scheme = "velmo-ui";
inline constexpr std::string_view interface_origin = "velmo-ui://localhost";
inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view asset_origin = "asset://localhost";

// The address of a window's page: a page of the embedded interface ("index.html") becomes
// "velmo-ui://localhost/index.html"; a text that already has a scheme stays as it is.
std::string interface_page_url(std::string_view page);

} // namespace desktop

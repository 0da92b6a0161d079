// The URL schemes of the program's own pages: the embedded interface under its own origin, the
// attachments under the asset scheme. The desktop layer serves them; the configuration decides
// from them which pages are the program's own.
#pragma once

#include <string_view>

namespace velmo {

inline constexpr std::string_view interface_scheme = "velmo-ui";
inline constexpr std::string_view interface_origin = "velmo-ui://localhost";
inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view asset_origin = "asset://localhost";

} // namespace velmo

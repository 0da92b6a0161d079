// The addresses of the pages the shell serves (the schemes themselves: common/schemes.hpp).
#pragma once

#include "common/schemes.hpp"

#include <string>
#include <string_view>

namespace desktop {

using velmo::asset_origin;
using velmo::asset_scheme;
using velmo::interface_origin;
using velmo::interface_scheme;

// The address of a window's page: a page of the embedded interface ("index.html") becomes
// "velmo-ui://localhost/index.html"; a text that already has a scheme stays as it is.
std::string interface_page_url(std::string_view page);

} // namespace desktop

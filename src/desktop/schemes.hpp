// The addresses of the pages the shell serves (the schemes themselves: common/schemes.hpp).
#pragma once

#include "common/schemes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

using velmo::asset_origin;
using velmo::asset_scheme;
using velmo::interface_origin;
using velmo::interface_scheme;

// The address of a window's page: a page of the embedded interface ("index.html") becomes
// "velmo-ui://localhost/index.html"; a text that already has a scheme stays as it is.
std::string interface_page_url(std::string_view page);

// Whether a document's address lies under one of the origins (the origin itself, or the origin
// followed by "/" and a path).
bool is_under_origin(std::string_view url, const std::vector<std::string>& origins);

} // namespace desktop

// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe one without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding (section 5).
std::string url_safe_base64(std::string_view bytes);

}  // namespace velmo

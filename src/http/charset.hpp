// A response body as text: decoded from the character set its Content-Type names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::http {

// The "charset" parameter of a Content-Type value (quotes removed), or none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The body as UTF-8: decoded from `charset` (UTF-8 when none is named or the name is unknown),
// every undecodable byte replaced with U+FFFD.
std::string decode_body_text(std::string_view body, const std::optional<std::string>& charset);

} // namespace velmo::http

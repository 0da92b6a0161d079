/*
 * Checks requests before they are sent and looks up response headers by name. check_request() gets
 * the URL's origin from origin_of(), then tests the method and the name and value of the headers
 * in turn, stopping at the first failure. The token test compares byte ranges, so the locale plays
 * no part in it.
 */
#include "http/request.hpp"

#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/redirect.hpp"

namespace velmo::http {

namespace {


bool is_safe_value(std::string_view value) {
  // The length is given because a view made from the literal alone would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error{ErrorKind::Other, message, message});
}

} // namespace

bool is_token(std::string_view text) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without the cast.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

HttpResult<void> check_request(const Request& request) {
  const auto origin = origin_of(request.url);
  if (!origin || !(origin->starts_with("http://") || origin->starts_with("https://"))) return invalid("invalid URL");
  if (!is_token(request.method)) return invalid("invalid method");
  for (const Header& header : request.headers) {
    if (!is_token(header.name)) return invalid("invalid header name");
    // The value stays out of the message: it may be a credential.
    if (!is_safe_value(header.value)) return invalid(fmt::format("invalid value of header {}", header.name));
  }
  return {};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The view points into `headers` and is valid until they change.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

} // namespace velmo::http

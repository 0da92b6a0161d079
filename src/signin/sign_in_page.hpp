// The small pages the browser tab shows after the sign-in's redirect, and the HTTP answer that
// carries them.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// A whole HTML document: the emblem, `title` as its heading and `text` below it, in the light or
// dark scheme the system prefers. Both texts are escaped.
std::string sign_in_page(std::string_view title, std::string_view text);

// An HTTP/1.1 answer with `status_line` ("200 OK"), `body` as UTF-8 HTML, no caching, and the
// connection closed after it.
std::string html_response(std::string_view status_line, std::string_view body);

} // namespace velmo

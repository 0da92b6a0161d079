// A web page's readable text: elements that hold no text dropped, block ends as line breaks, the
// other tags removed, the common entities decoded and white space collapsed.
#pragma once

#include <string>
#include <string_view>

namespace velmo::tools {

// `html` must be UTF-8 (repair it first). Its patterns are compiled once per process.
std::string html_to_text(std::string_view html);

}  // namespace velmo::tools

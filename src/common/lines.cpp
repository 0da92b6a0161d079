/*
 * Cuts text at line feeds without copying, so the views last only as long as the text's
 * characters.
 */
#include "common/lines.hpp"

namespace velmo {

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // An unterminated last line keeps its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (cr == CarriageReturn::drop && end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace velmo

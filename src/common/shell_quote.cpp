/*
 * Copies the text between single quotes, inside which the shell expands nothing.
 */
#include "common/shell_quote.hpp"

namespace velmo {

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes, escapes and reopens: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace velmo

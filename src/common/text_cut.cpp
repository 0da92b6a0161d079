/*
 * Shortens a long text by keeping both ends, with the front measured by utf8_first_chars and the
 * back by a scan from the end.
 */
#include "common/text_cut.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace velmo {

namespace {

// The last `count` characters of `text`.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t seen = 0; seen < count && start > 0;) {
    --start;
    // Only a byte other than 10xxxxxx counts, so in well-formed text the scan stops on a
    // character's first byte.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

}  // namespace

std::string cut_middle(std::string_view text, std::size_t n) {
  const std::size_t total = utf8_char_count(text);
  if (total <= n) return std::string(text);
  const std::size_t half = n / 2;
  return fmt::format("{}\n… [пропущено {} символов] …\n{}", utf8_first_chars(text, half), total - n,
                     last_chars(text, half));
}

}  // namespace velmo

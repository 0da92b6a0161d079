/*
 * Decoding is one pass from left to right; the header reader puts a check of the raw text before
 * it and a UTF-8 repair after it.
 */
#include "common/percent.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <algorithm>

namespace velmo {

namespace {

bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::blank) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // For "%D0" this is 13 * 16 + 0 = 208, the byte 0xD0.
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Decoded bytes are not read again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

std::string percent_decoded_header(std::string_view raw) {
  if (!is_header_text(raw)) return {};
  return utf8_lossy(percent_decode(raw));
}

}  // namespace velmo

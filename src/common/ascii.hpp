// ASCII-only text rules, for the parts of protocols that are ASCII whatever the locale: schemes,
// host names, header names, hex digits.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmo {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with its ASCII capitals made small; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The value of a hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the longest start of `text` without a byte that stands for itself nowhere in a JSON
// string: a quote, a backslash or a control character (below 0x20). Eight bytes at a time.
inline std::size_t json_plain_prefix(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // A byte below 0x20, or a zero left where a quote or a backslash was, borrows into its high
    // bit; bytes with their own high bit set are never counted.
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    if (((word - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~word & highs) break;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

}  // namespace velmo

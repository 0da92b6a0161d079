// JSON string literals written by hand where a JSON tree would cost too much: the scan for the
// bytes that need escaping, and the escaping itself, as the JSON library writes it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmo {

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

// Bytes that a JSON string cannot hold as they are.
inline constexpr std::array<bool, 256> json_escape_needed = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Appends `text` as a JSON string, escaped as the JSON library writes it (text is UTF-8 and
// passes through; control characters become short escapes or \u00xx).
inline void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = json_plain_prefix(text); i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!json_escape_needed[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace velmo

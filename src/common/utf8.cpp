#include "common/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::uint64_t kHighBits = 0x8080808080808080;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a lead byte promises: the sequence's length and the range its second byte must fall in
// (narrower than 80..BF where that excludes overlong forms, surrogates and code points past
// U+10FFFF). Length 0 for a byte that begins no character.
struct Lead {
  std::size_t length;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0x80, 0xBF};
  if (c < 0xC2) return {0, 0, 0};
  if (c < 0xE0) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c < 0xF0) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c < 0xF4) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `p` on form the start of a well-formed character, stopping at the first
// byte that breaks it. Equals the lead's length exactly when the character is complete.
std::size_t well_formed_run(const unsigned char* p, const unsigned char* end, const Lead& lead) {
  if (lead.length <= 1) return lead.length;
  if (end - p < 2 || p[1] < lead.lo || p[1] > lead.hi) return 1;
  std::size_t n = 2;
  while (n < lead.length && p + n < end && is_continuation(p[n])) ++n;
  return n;
}

// Length of the well-formed character at `p` (before `end`), or 0 when none starts there.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) return 1;
  // Two-byte characters (Latin, Greek, Cyrillic and more) are the common case past ASCII.
  if (*p >= 0xC2 && *p < 0xE0) return end - p >= 2 && is_continuation(p[1]) ? 2 : 0;
  const Lead lead = lead_of(*p);
  return well_formed_run(p, end, lead) == lead.length ? lead.length : 0;
}

// Length of the maximal invalid subpart at `p`, where no well-formed character starts: the
// longest start of a character that could still have been completed, or the single byte.
std::size_t invalid_subpart_length(const unsigned char* p, const unsigned char* end) {
  const Lead lead = lead_of(*p);
  return lead.length == 0 ? 1 : well_formed_run(p, end, lead);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

} // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const unsigned char* const begin = bytes_of(bytes);
  const unsigned char* const end = begin + bytes.size();
  const unsigned char* p = begin;
  while (true) {
    // ASCII eight bytes at a time, up to the first byte with its high bit set.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (const std::uint64_t high = word & kHighBits; high != 0) {
        p += (std::endian::native == std::endian::little ? std::countr_zero(high) : std::countl_zero(high)) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    if (p == end) return bytes.size();
    // Then whole characters while they are not ASCII.
    do {
      const std::size_t length = sequence_length(p, end);
      if (length == 0) return static_cast<std::size_t>(p - begin);
      p += length;
    } while (p < end && *p >= 0x80);
  }
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  while (true) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) return;
    out += kReplacement;
    bytes.remove_prefix(invalid_subpart_length(bytes_of(bytes), bytes_of(bytes) + bytes.size()));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

std::size_t utf8_unfinished_tail(std::string_view bytes) {
  const unsigned char* const end = bytes_of(bytes) + bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const unsigned char* start = end - back;
    if (is_continuation(*start)) continue;
    const Lead lead = lead_of(*start);
    if (lead.length <= back) return 0;
    return well_formed_run(start, end, lead) == back ? back : 0;
  }
  return 0;
}

std::string Utf8StreamDecoder::push(std::string_view piece) {
  m_pending.append(piece);
  std::string_view bytes(m_pending);
  bytes.remove_suffix(utf8_unfinished_tail(bytes));
  std::string out = utf8_lossy(bytes);
  m_pending.erase(0, bytes.size());
  return out;
}

std::string Utf8StreamDecoder::finish() { return utf8_lossy(std::exchange(m_pending, {})); }

std::size_t utf8_char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string_view utf8_first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string_view head = utf8_first_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t length = max_bytes;
  while (length > 0 && is_continuation(static_cast<unsigned char>(text[length]))) --length;
  return text.substr(0, length);
}

std::size_t utf8_partial_head(std::string_view text) {
  std::size_t n = 0;
  while (n < 3 && n < text.size() && is_continuation(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

std::optional<Utf8Char> utf8_decode(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const unsigned char* p = bytes_of(text) + at;
  const std::size_t length = sequence_length(p, bytes_of(text) + text.size());
  if (length == 0) return std::nullopt;
  if (length == 1) return Utf8Char{p[0], 1};
  char32_t point = p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (p[i] & 0x3F);
  return Utf8Char{point, length};
}

std::optional<Utf8Char> utf8_decode_before(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return std::nullopt;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  auto decoded = utf8_decode(text, start);
  if (!decoded || start + decoded->length != end) return std::nullopt;
  return decoded;
}

} // namespace velmo

/*
 * Turns bytes into Base64 text and back. Both encoders run one loop that packs up to three bytes
 * into a 24-bit number and cuts it into six-bit alphabet indexes; they differ only in alphabet and
 * padding. The decoder reverses this for the standard alphabet alone, four characters at a time,
 * and gives up at the first character out of place.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace velmo {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string text;
  // Four characters for each group begun: 4 bytes give (4 + 2) / 3 * 4 = 8. Without padding this
  // is an upper bound.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    // The cast through unsigned char keeps a byte from 0x80 up from being sign-extended over the
    // other bits.
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make four characters; one or two left over make two or three, and the padding.
    for (std::size_t k = 0; k <= left; ++k) text += alphabet[(n >> (18 - 6 * k)) & 0x3F];
    // "M" (0x4D) has left = 1: indexes 19 and 16 give "TQ", then two "=" complete "TQ==".
    if (padded) text.append(3 - left, '=');
  }
  return text;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string url_safe_base64(std::string_view bytes) { return encode(bytes, kUrlSafeAlphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Refuses text whose padding was left off; empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> values;
  values.fill(-1);
  for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kStandardAlphabet[i])] = int(i);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the last group; elsewhere "=" falls through
      // to the table, where it is -1. The shift keeps the bytes already read in position.
      if (c == '=' && last && j >= 2) {
        ++padding;
        chunk <<= 6;
        continue;
      }
      const int value = values[static_cast<unsigned char>(c)];
      // The second test refuses a character after padding, as in "TQ=A".
      if (value < 0 || padding > 0) return std::nullopt;
      chunk = (chunk << 6) | std::uint32_t(value);
    }
    out += char((chunk >> 16) & 0xff);
    // Each "=" takes one byte off the group: "TQ==" yields one, "TWE=" two.
    if (padding < 2) out += char((chunk >> 8) & 0xff);
    if (padding < 1) out += char(chunk & 0xff);
  }
  return out;
}

}  // namespace velmo

// Character classes and case mappings come from GLib's Unicode tables.
#include "common/unicode.hpp"

#include "common/utf8.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace velmo {

namespace {

// GLib's case mappers return a newly allocated string that the caller must release with g_free.
struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

// GLib leaves out two characters of the White_Space property: the vertical tab and U+0085.
bool glib_misses_space(char32_t c) { return c == 0x0B || c == 0x85; }

// Maps each maximal well-formed run of `text` with `map` and copies the invalid bytes (and NUL
// characters, which end GLib's strings) between them.
template <class Map>
std::string map_valid_runs(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Without a NUL, find gives npos and the valid prefix alone decides. The result is 0 when the
    // text starts with a NUL or an invalid byte.
    const std::size_t valid = std::min(valid_utf8_prefix(text), text.find('\0'));
    if (valid > 0) {
      // The length is passed because a view need not end in a NUL; the owner frees the mapped
      // string even if the append throws.
      std::unique_ptr<gchar, GFreeDeleter> mapped(map(text.data(), static_cast<gssize>(valid)));
      out += mapped.get();
      text.remove_prefix(valid);
      continue;
    }
    // Taking one byte here guarantees progress: "a", NUL, "b" is mapped as "a", copied NUL, mapped
    // "b".
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

// The length of the white-space character at `at`, or 0 when none starts there.
std::size_t space_at(std::string_view text, std::size_t at) {
  auto decoded = utf8_decode(text, at);
  return decoded && is_unicode_space(decoded->code_point) ? decoded->length : 0;
}

// The counterpart of space_at for the character that ends just before `end`; 0 also for an empty
// text, which ends the trimming loops.
std::size_t space_before(std::string_view text, std::size_t end) {
  auto decoded = utf8_decode_before(text, end);
  return decoded && is_unicode_space(decoded->code_point) ? decoded->length : 0;
}

char32_t fold_code_point(char32_t c) {
  // Cyrillic capitals, the common case after ASCII, without a table look-up.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // Already small Cyrillic letters, including the results of the line above: U+0410 becomes U+0430
  // and folds to itself again.
  if (c >= 0x430 && c <= 0x45F) return c;
  // The table look-up would leave the final sigma as it is, since it is already lower case, and
  // words ending in it would not match their capitals.
  if (c == 0x3C2) return 0x3C3;  // final sigma
  return static_cast<char32_t>(g_unichar_tolower(c));
}

}  // namespace

bool is_unicode_space(char32_t c) { return glib_misses_space(c) || g_unichar_isspace(c); }

bool is_unicode_letter(char32_t c) { return g_unichar_isalpha(c); }

bool is_unicode_digit(char32_t c) { return g_unichar_isdigit(c); }

bool is_unicode_numeric(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER: return true;
    default: return false;
  }
}

// Each pass drops one whole white-space character and stops at an invalid byte. The result is a
// view into `text`, so it lives no longer than the caller's buffer.
std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = space_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = space_before(text, text.size())) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (std::size_t n = space_at(text, 0)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (std::size_t n = space_before(text, text.size())) text.remove_suffix(n);
  return text;
}

// A blank is only noted when white space is met and written just before the next other character,
// so none can end up at the end.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (std::size_t n = space_at(text, at)) {
      // Still false while nothing has been written, which drops leading white space: "  a \t b "
      // gives "a b".
      pending_blank = !out.empty();
      at += n;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    auto decoded = utf8_decode(text, at);
    // An invalid byte is copied alone and counts as part of a word.
    const std::size_t length = decoded ? decoded->length : 1;
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

// Whole runs go to GLib, not single characters, since a mapping may depend on its neighbours (a
// capital sigma at a word's end) and on the current locale. unicode_fold avoids both.
std::string unicode_lower(std::string_view text) { return map_valid_runs(text, g_utf8_strdown); }

std::string unicode_upper(std::string_view text) { return map_valid_runs(text, g_utf8_strup); }

void append_unicode_fold(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // ASCII bytes skip decoding; 0x20 is the distance from "A" to "a".
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte);
      ++at;
      continue;
    }
    auto decoded = utf8_decode(text, at);
    if (!decoded) {
      out += text[at++];
      continue;
    }
    append_code_point(out, fold_code_point(decoded->code_point));
    at += decoded->length;
  }
}

std::string unicode_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_unicode_fold(out, text);
  return out;
}

std::string capitalize_first(std::string_view text) {
  auto first = utf8_decode(text, 0);
  // An empty text or one that starts with an invalid byte comes back unchanged.
  if (!first) return std::string(text);
  // Only the first character reaches the mapper, so the rest keeps its case: "ßa" gives "SSa".
  std::string out = unicode_upper(text.substr(0, first->length));
  out.append(text.substr(first->length));
  return out;
}

}  // namespace velmo

// Unicode character classes and case over GLib's tables: white space for trimming and
// collapsing, letters and digits, lower and upper case. Text that is not well-formed UTF-8 keeps
// its invalid bytes as they are; they count as neither space nor letter.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The Unicode White_Space property (tab, line breaks, blanks, no-break and wide spaces, U+0085,
// U+2028, U+2029, …).
bool is_unicode_space(char32_t c);

// Letters of every script (the general categories L*).
bool is_unicode_letter(char32_t c);

// Decimal digits of every script (the general category Nd).
bool is_unicode_digit(char32_t c);

// Characters with a numeric value of every script: decimal digits (Nd), letter numbers such as
// Roman numerals (Nl) and other numbers such as fractions and superscripts (No).
bool is_unicode_numeric(char32_t c);

// The control characters (general category Cc): U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_unicode_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);
// Whether `text` is empty or white space only.
inline bool is_blank_text(std::string_view text) { return trim_unicode(text).empty(); }
// The same at one end only.
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// The words of `text` (runs between Unicode white space) joined by single blanks: no space at
// either end, and the empty text for text of white space only.
std::string collapse_whitespace(std::string_view text);

// Full Unicode case mappings ("Straße" upper-cases to "STRASSE").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Case folding for searching text: each character mapped alone to its simple lower-case form
// (final sigma to sigma too), so a text and any piece of it fold alike and the fold of a JSON
// string's escaped text is the escaped text of its fold. Invalid bytes stay as they are.
std::string unicode_fold(std::string_view text);
// The same, appended to `out`.
void append_unicode_fold(std::string& out, std::string_view text);

// `text` with its first character replaced by its upper-case form (which may be longer).
std::string capitalize_first(std::string_view text);

}  // namespace velmo

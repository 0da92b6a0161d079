// The text rules of chat titles: what a model or the service answered, cleaned into a plain
// one-line title, and whether that title may be used for the message it names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// The longest title; a longer one is cut, at a blank where that leaves enough.
inline constexpr std::size_t kTitleMaxChars = 60;

// The text without the quotation marks, asterisks, underscores, blanks and tabs at either end.
std::string_view trim_title(std::string_view text);

// The first non-blank line without list and heading marks, a leading label ("Название:",
// "Title —", …), quotes and closing punctuation; white space runs as single blanks, the first
// character upper case, at most kTitleMaxChars characters. Empty when no line has text.
std::string clean_title(std::string_view text);

// The words of the lower-cased text, every character other than a letter or digit counting as
// a blank, joined by single blanks.
std::string normalize_words(std::string_view text);

// At least 2 characters and at most 9 words, and not the message itself repeated word for word
// (unless the message is shorter than 7 words).
bool title_is_usable(std::string_view title, std::string_view message);

// The collected text of a model's answer without its "<think>"…"</think>" pieces.
std::string remove_think_blocks(std::string_view text);

}  // namespace velmo

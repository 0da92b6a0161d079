// Placing the Edit tool's old_string in a file's text: exactly, with the file's CRLF line ends,
// then ignoring blanks at line ends; and old_string copied from Read's output with its line
// numbers.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmo::tools {

// The text after the replacement; none when old_string is not there; a failure (the message the
// model reads) when it is there more than once and not every occurrence is to be replaced.
using EditMatch = Result<std::optional<std::string>>;

// Replaces the non-overlapping occurrences of `old_text` in `text`, counted from the left: the
// only one, or every one with `replace_all`. Two or more without it fail with "old_string
// встречается {} раз — добавьте окружающий текст, …". An empty `old_text` is never found.
[[nodiscard]] EditMatch replace_exact(std::string_view text, std::string_view old_text, std::string_view new_text,
                                      bool replace_all);

// replace_exact first; then, in a text with CRLF line ends, old_text's bare line feeds made CRLF;
// then line by line, blanks at the ends of lines ignored on both sides: the matched lines are
// replaced whole (their trailing blanks go; their line end stays unless old_text ended with
// one). Several tolerant matches fail like replace_exact's, with " (без учёта пробелов в концах
// строк)" in the message.
[[nodiscard]] EditMatch match_old_string(std::string_view text, std::string_view old_text, std::string_view new_text,
                                         bool replace_all);

// `text` without Read's line-number prefixes ("     7\t"): every line but the empty ones must be
// blanks, a number greater than the line before's, a tab and the content. None when a line does
// not look so, or no line has a number. Carriage returns at line ends are dropped.
std::optional<std::string> strip_line_numbers(std::string_view text);

}  // namespace velmo::tools

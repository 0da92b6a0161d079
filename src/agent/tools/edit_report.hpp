// What the Edit tool answers when old_string is not in the file: the place that looks most like
// it, shown as it is now in numbered lines, and what differs there (indentation, a changed
// character, missing lines), so that the model can copy the right text on its next try.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::tools {

// The error text for an old_string that `text` does not hold. Texts over 5 MiB and empty ones
// get a short message without a search; otherwise up to 12 lines of old_string are compared by
// trigram likeness with every place of the file, and a place that is alike enough is shown (at
// most 20 lines, each cut at 300 characters) with a hint on its first difference.
std::string edit_not_found_report(std::string_view text, std::string_view old_string);

// The line's leading white space in words: "без отступа", "4 пробела", "табуляция",
// "2 табуляции и 3 пробела".
std::string describe_indent(std::string_view line);

// The characters of `text` from 40 before the character `position` to 60 after it, with "…"
// where more text goes on.
std::string excerpt_around(std::string_view text, std::size_t position);

}  // namespace velmo::tools

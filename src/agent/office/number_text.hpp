// Which cell texts a workbook stores as numbers, and in what form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::office {

// The text to store as a cell's numeric value, or none when the cell is text. Numbers may carry
// thousands groups separated by blanks or no-break spaces ("1 234 567"), a decimal comma
// ("-3,5" gives "-3.5") and a final "%" (divided by 100: "12,5%" gives "0.125"). A leading "+",
// a leading zero before more digits ("007"), mixed separators ("1,234.5"), badly grouped digits
// ("12 34"), texts over 24 bytes and values that are not finite stay texts.
std::optional<std::string> detect_number(std::string_view text);

}  // namespace velmo::office

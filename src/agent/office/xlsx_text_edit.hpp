// Replacing text inside single cells of a workbook: every sheet searched in workbook order, the
// cells holding the text rewritten with a value of their own type, and the package finished so
// that the spreadsheet application recalculates on opening.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velmo::office {

// The package with `old_string` replaced by `new_string` in the displayed text of the cells that
// hold it: exactly one occurrence, or every one with `replace_all`. A shared-string cell becomes an
// inline-string cell with its style kept; a number cell stays a number while its new text reads as
// one, a boolean cell a boolean while its new text names one. Refuses a text with a tab or a line
// feed (it would span cells), and any occurrence in a formula cell, and an edit whose new cells
// would pass k_max_part_bytes in one sheet (a shared string shown by many cells is copied into
// each). Fails with the message the Edit tool answers.
[[nodiscard]] Result<std::string> replace_in_workbook(std::string_view package, std::string_view old_string,
                                                      std::string_view new_string, bool replace_all);

}  // namespace velmo::office

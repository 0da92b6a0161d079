// Setting spreadsheet cells in a workbook held in memory: the worksheet texts are rewritten in
// place (a cell replaced, a cell or a row inserted where its address belongs) and the package is
// rebuilt around them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velmo::office {

// Applies `cells` ({"B3": 42, "Лист2!C1": "=SUM(A1:A3)", ...}, members in key byte order) to the
// package and returns the new package bytes, or the message of the first member, part or cell
// that fails; nothing is changed on failure.
[[nodiscard]] Result<std::string> edit_xlsx_cells(std::string_view package, const nlohmann::json& cells);

}  // namespace velmo::office

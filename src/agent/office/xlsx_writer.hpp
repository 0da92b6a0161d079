// A minimal Excel workbook built from tables written as text: pipe tables, tab-separated and
// comma- or semicolon-separated lines; "# Name" and "## Name" start sheets.
#pragma once

#include "agent/office/package.hpp"
#include "common/result.hpp"

#include <string_view>

namespace velmo::office {

// Which workbook a path asks for: .xlsm declares the macro-enabled workbook type.
enum class WorkbookType { plain, macro_enabled };

// The workbook's parts in archive order: "[Content_Types].xml", "_rels/.rels",
// "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml", then one
// "xl/worksheets/sheet{n}.xml" per sheet. Fails only when a sheet needs more columns or rows than
// a workbook can hold.
[[nodiscard]] Result<PackageParts> build_xlsx(std::string_view text, WorkbookType type = WorkbookType::plain);

// The column letters of the zero-based column `index`: 0 is "A", 26 is "AA".
std::string column_letters(std::size_t index);

}  // namespace velmo::office

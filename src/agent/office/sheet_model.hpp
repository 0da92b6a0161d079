// The worksheet model that cell edits work on: cell addresses, the cell writer, the shared-string
// table, the workbook's sheet list, where each row and cell lies in a sheet's text, and the
// position edits that rewrite a part's text in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace velmo::office {

class OfficePackage;

// The new content of one cell. `text` carries the number text, the text or the formula (without
// its leading "="); `flag` the boolean.
struct CellValue {
  enum class Kind { number, boolean, text, formula, empty };
  Kind kind = Kind::empty;
  std::string text;
  bool flag = false;

  static CellValue number(std::string text) { return {Kind::number, std::move(text), false}; }
  static CellValue boolean(bool value) { return {Kind::boolean, {}, value}; }
  static CellValue plain_text(std::string text) { return {Kind::text, std::move(text), false}; }
  static CellValue formula(std::string text) { return {Kind::formula, std::move(text), false}; }
  static CellValue empty() { return {}; }
  bool operator==(const CellValue&) const = default;
};

// Replaces a part's text between `start` and `end` (end >= start; equal means an insertion).
struct PartEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

struct SheetEntry {
  std::string name;
  std::string part;
  bool operator==(const SheetEntry&) const = default;
};

struct SheetCell {
  std::string type;
  std::optional<std::string> style;
  // The cell's own text; a cell that shows a shared string points at the table's entry instead,
  // so a string shown by many cells is held once.
  std::string text;
  const std::string* shared_text = nullptr;
  std::optional<std::string> formula;
  // The cell anchors a shared or array formula (its "f" carries "ref").
  bool formula_master = false;
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t column = 0;
  std::uint32_t row = 0;

  // The text the cell shows.
  std::string_view shown() const { return shared_text ? std::string_view(*shared_text) : std::string_view(text); }
};

struct SheetRow {
  std::uint32_t number = 0;
  std::size_t start = 0;
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  bool empty_element = false;
  std::vector<SheetCell> cells;
};

struct SheetCells {
  std::vector<SheetRow> rows;
  // Where "</sheetData>" begins.
  std::optional<std::size_t> sheet_data_end;
  // Begin and end of an empty sheetData element.
  std::optional<std::pair<std::size_t, std::size_t>> empty_sheet_data;
};

// Bijective base 26: 1 → "A", 27 → "AA"; 0 → "".
std::string column_letters(std::uint32_t column);

// "B2", " $b$12 " → (column, row); none outside A1..XFD1048576 or when not an address.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view text);

// The "c" element that stores `value` at the address; empty for an empty value without a style.
std::string cell_xml(std::uint32_t column, std::uint32_t row, const std::optional<std::string>& style,
                     const CellValue& value);

// `text` with every edit applied, back to front: by start descending, equal starts by end
// descending, so each edit's offsets stay valid and an insertion lands before a replacement that
// starts at the same place.
std::string apply_part_edits(std::string_view text, std::vector<PartEdit> edits);

// The entries of "xl/sharedStrings.xml"; an XML error keeps the entries stored before it.
std::vector<std::string> read_shared_strings(std::string_view xml);

// The relationships of a part's ".rels": Id → Target for every Relationship with both; a later
// duplicate id replaces an earlier one, and an XML error ends the scan.
std::map<std::string, std::string> read_relationships(std::string_view xml);

// The workbook's sheets in workbook order, or "в файле нет книги Excel" / "в книге нет листов".
[[nodiscard]] Result<std::vector<SheetEntry>> list_sheets(OfficePackage& package);

// Rows and cells of a worksheet with their positions in `xml`; an XML error keeps what was read.
// A cell's shared string points into `shared_strings`, which must outlive the cells.
SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings);

// The same with cells kept only in the rows numbered in `rows_with_cells`: an edit needs every
// row's place but only the cells of the rows it changes, and a large sheet's cells cost far more
// memory than its text.
SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings,
                            const std::set<std::uint32_t>& rows_with_cells);

// None when `xml` reads to its end with every element closed, otherwise the message that stops an
// edit.
std::optional<std::string> check_edited_xml(std::string_view xml);

}  // namespace velmo::office

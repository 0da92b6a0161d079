/*
 * Turns a JSON object of cell addresses and values into new worksheet texts and hands them over to
 * rebuild the package. Each key is resolved to a sheet part, a row and a column and collected per
 * part, so a sheet is read and rewritten once however many of its cells change. Within a part the
 * targets run by row and then by column, the order in which new cells and rows are written. All
 * positions refer to the sheet's original text, and every rewrite must succeed before the package
 * is rebuilt.
 */
#include "agent/office/xlsx_cells.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/office/number_text.hpp"
#include "agent/office/package.hpp"
#include "agent/office/package_rebuild.hpp"
#include "agent/office/sheet_model.hpp"
#include "common/ascii.hpp"
#include "common/unicode.hpp"

namespace velmo::office {

namespace {

using CellKey = std::pair<std::uint32_t, std::uint32_t>;  // (row, column)
using PartTargets = std::map<CellKey, CellValue>;

constexpr std::string_view kValueMessage = "значение ячейки — число, текст, «=формула», true/false или null";

std::string_view trim_apostrophes(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

std::string sheet_list(const std::vector<SheetEntry>& sheets) {
  std::string out;
  for (const SheetEntry& sheet : sheets) {
    if (!out.empty()) out += ", ";
    out += fmt::format("«{}»", sheet.name);
  }
  return out;
}

// The sheet and the address text a key names: "Лист1!B2", "'Мой лист'!B2" or a bare "B2".
Result<std::pair<const SheetEntry*, std::string_view>> split_key(std::string_view key,
                                                                 const std::vector<SheetEntry>& sheets) {
  // The last "!" divides the key, so a sheet name may contain one itself. A key without it means
  // the first sheet, which needs a list that is not empty; list_sheets fails rather than return an
  // empty one.
  std::size_t bang = key.rfind('!');
  if (bang == std::string_view::npos) return std::pair{&sheets.front(), key};
  std::string_view name = trim_apostrophes(trim_unicode(key.substr(0, bang)));
  std::string wanted = ascii_lower(name);
  for (const SheetEntry& sheet : sheets)
    if (ascii_lower(sheet.name) == wanted) return std::pair{&sheet, key.substr(bang + 1)};
  return fail(fmt::format("листа «{}» нет — в книге: {}", name, sheet_list(sheets)));
}

Result<CellValue> cell_value(const std::string& key, const nlohmann::json& value) {
  if (value.is_null()) return CellValue::empty();
  if (value.is_boolean()) return CellValue::boolean(value.get<bool>());
  if (value.is_number()) return CellValue::number(value.dump());
  if (!value.is_string()) return fail(fmt::format("{}: {}", key, kValueMessage));
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return CellValue::empty();
  std::string_view trimmed = trim_unicode(text);
  // A lone "=" is too short to be a formula and goes on to the tests below; "= SUM(A1:A3)" is
  // stored as "SUM(A1:A3)".
  if (trimmed.size() > 1 && trimmed.front() == '=')
    return CellValue::formula(std::string(trim_unicode(trimmed.substr(1))));
  // Text that reads as a number is stored as a number; other text keeps its outer blanks, since
  // the untrimmed string is passed on.
  if (auto number = detect_number(text)) return CellValue::number(std::move(*number));
  return CellValue::plain_text(text);
}

// Part name → its targets, from the members of `cells` in key order.
Result<std::map<std::string, PartTargets>> gather_targets(const nlohmann::json& cells,
                                                          const std::vector<SheetEntry>& sheets) {
  std::map<std::string, PartTargets> targets;
  if (!cells.is_object()) return targets;
  for (const auto& [key, value] : cells.items()) {
    auto [sheet, address] = TRY(split_key(key, sheets));
    auto ref = parse_cell_ref(address);
    if (!ref) return fail(fmt::format("«{}» — не адрес ячейки (пример: B2 или Лист1!B2)", key));
    // The pair is turned round to row first, so that the map runs in sheet order. Keys that differ
    // in spelling but name one cell share an entry: "$B$2" comes before "B2" in byte order, so the
    // value of "B2" stays.
    targets[sheet->part][{ref->second, ref->first}] = TRY(cell_value(key, value));
  }
  return targets;
}

const SheetRow* find_row(const SheetCells& sheet, std::uint32_t number) {
  for (const SheetRow& row : sheet.rows)
    if (row.number == number) return &row;
  return nullptr;
}

// The edits that put a row's targets into an existing row.
Result<void> edit_existing_row(std::string_view text, const SheetRow& row,
                               const std::vector<std::pair<std::uint32_t, const CellValue*>>& targets,
                               std::vector<PartEdit>& edits) {
  // New cells are joined by insertion point. With A and E present, B and C both go where E starts
  // and must form one string in that order, because apply_part_edits writes separate insertions at
  // one place in reverse.
  std::map<std::size_t, std::string> inserts;
  for (const auto& [column, value] : targets) {
    const SheetCell* existing = nullptr;
    const SheetCell* after = nullptr;
    for (const SheetCell& cell : row.cells) {
      if (!existing && cell.column == column) existing = &cell;
      if (!after && cell.column > column) after = &cell;
    }
    if (existing) {
      // Other cells may take their formula from this one or be filled by its array, so replacing
      // it would leave them without a source.
      if (existing->formula_master)
        return fail(fmt::format("ячейка {}{} — начало общей формулы или формулы массива; меняйте её в Excel",
                                column_letters(column), row.number));
      // The old style is carried over, so a new value keeps the cell's formatting.
      edits.push_back({existing->start, existing->end, cell_xml(column, row.number, existing->style, *value)});
      continue;
    }
    // An empty value for a cell that is not there has nothing to remove.
    if (value->kind == CellValue::Kind::empty) continue;
    std::size_t point = after ? after->start : row.content_end;
    inserts[point] += cell_xml(column, row.number, std::nullopt, *value);
  }
  if (inserts.empty()) return {};
  // Here content_end is the end of the whole element, so the row is replaced in one piece; there
  // is no inside to insert into.
  if (row.empty_element) {
    // An empty-element row is opened: its own attributes stay, the cells go inside.
    std::string_view element = text.substr(row.start, row.content_end - row.start);
    if (element.ends_with("/>")) element.remove_suffix(2);
    std::string cells;
    for (const auto& [point, inserted] : inserts) cells += inserted;
    edits.push_back({row.start, row.content_end, fmt::format("{}>{}</row>", element, cells)});
    return {};
  }
  for (auto& [point, inserted] : inserts) edits.push_back({point, point, std::move(inserted)});
  return {};
}

// Where a new row numbered `number` goes, and whether that is the empty sheetData element.
Result<std::pair<std::size_t, bool>> new_row_point(const SheetCells& sheet, std::uint32_t number) {
  // Going before the first row with a larger number keeps the rows ascending: a new row 5 among 2,
  // 4 and 9 lands at the start of 9.
  for (const SheetRow& row : sheet.rows)
    if (row.number > number) return std::pair{row.start, false};
  if (sheet.sheet_data_end) return std::pair{*sheet.sheet_data_end, false};
  if (sheet.empty_sheet_data) return std::pair{sheet.empty_sheet_data->first, true};
  return fail(std::string("в листе нет таблицы ячеек (sheetData)"));
}

Result<std::string> rewrite_part(std::string_view text, const PartTargets& targets,
                                 const std::vector<std::string>& shared_strings) {
  std::set<std::uint32_t> rows;
  for (const auto& [key, value] : targets) rows.insert(key.first);
  SheetCells sheet = read_sheet_cells(text, shared_strings, rows);
  std::vector<PartEdit> edits;
  std::map<std::uint32_t, std::string> new_rows;
  for (auto it = targets.begin(); it != targets.end();) {
    std::uint32_t number = it->first.first;
    std::vector<std::pair<std::uint32_t, const CellValue*>> row_targets;
    for (; it != targets.end() && it->first.first == number; ++it)
      row_targets.emplace_back(it->first.second, &it->second);
    if (const SheetRow* row = find_row(sheet, number)) {
      TRY(edit_existing_row(text, *row, row_targets, edits));
      continue;
    }
    std::string cells;
    for (const auto& [column, value] : row_targets) cells += cell_xml(column, number, std::nullopt, *value);
    // A missing row whose targets are all empty is not created.
    if (!cells.empty()) new_rows[number] = fmt::format("<row r=\"{}\">{}</row>", number, cells);
  }

  std::map<std::size_t, std::string> row_inserts;
  std::optional<std::size_t> empty_point;
  for (const auto& [number, row_text] : new_rows) {
    auto [point, into_empty] = TRY(new_row_point(sheet, number));
    if (into_empty) empty_point = point;
    row_inserts[point] += row_text;
  }
  for (auto& [point, inserted] : row_inserts) {
    // The comparison is false while empty_point holds no value, which is the case unless sheetData
    // is an empty element. With an empty one, all new rows share this point, and the element is
    // replaced by an opened one around them.
    if (point == empty_point) {
      edits.push_back({sheet.empty_sheet_data->first, sheet.empty_sheet_data->second,
                       fmt::format("<sheetData>{}</sheetData>", inserted)});
      continue;
    }
    edits.push_back({point, point, std::move(inserted)});
  }
  return apply_part_edits(text, std::move(edits));
}

}  // namespace

Result<std::string> edit_xlsx_cells(std::string_view package, const nlohmann::json& cells) {
  auto opened = TRY(open_office_package(package));
  auto sheets = TRY(list_sheets(opened));
  auto targets = TRY(gather_targets(cells, sheets));

  std::vector<std::string> shared_strings;
  if (auto table = read_package_part(opened, "xl/sharedStrings.xml")) shared_strings = read_shared_strings(*table);

  // All texts are read before the first rewrite, so a missing part is reported ahead of a failing
  // cell in another.
  std::map<std::string, std::string> texts;
  for (const auto& [part, part_targets] : targets) {
    auto text = read_package_part(opened, part);
    if (!text) return fail(fmt::format("в книге нет части {}", part));
    texts[part] = std::move(*text);
  }

  ReplacedParts replaced;
  for (const auto& [part, part_targets] : targets)
    replaced[part] = TRY(rewrite_part(texts[part], part_targets, shared_strings));
  return finish_xlsx_edit(package, std::move(replaced));
}

}  // namespace velmo::office

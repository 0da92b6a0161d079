/*
 * Replaces a text inside single cells across the sheets of a workbook. Each sheet is read into
 * cells with positions, every matching cell becomes an edit that rewrites its whole element, and
 * the edits of a sheet are applied together. Occurrences are added up over the entire workbook, so
 * whether a single replacement is unambiguous is known only after the last sheet, and the package
 * is rebuilt only then. The shared-string table is only read: a changed cell gets its own value,
 * and other cells showing the same string are judged separately.
 */
#include "agent/office/xlsx_text_edit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <vector>

#include "agent/office/number_text.hpp"
#include "agent/office/package.hpp"
#include "agent/office/package_rebuild.hpp"
#include "agent/office/sheet_model.hpp"
#include "common/unicode.hpp"

namespace velmo::office {

namespace {

// The search resumes after each match, so "aa" occurs once in "aaa", in step with replaced_text.
// The part must not be empty, or the search would never move on; replace_in_workbook refuses that
// first.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The occurrences of one text in cells, each shared string searched once however many cells
// show it.
class CellSearch {
 public:
  explicit CellSearch(std::string_view part) : m_part(part) {}

  std::size_t count(const SheetCell& cell) {
    if (!cell.shared_text) return count_occurrences(cell.text, m_part);
    auto [found, added] = m_shared.try_emplace(cell.shared_text, 0);
    // A count of 0 is remembered as well, since the added flag and not the number says whether the
    // string was searched. The string's address is the key, so the table must not change during
    // the search.
    if (added) found->second = count_occurrences(*cell.shared_text, m_part);
    return found->second;
  }

 private:
  std::string_view m_part;
  std::map<const std::string*, std::size_t> m_shared;
};

// `text` with the first occurrence of `from` replaced, or every one (left to right, no overlap).
std::string replaced_text(std::string_view text, std::string_view from, std::string_view to, bool all) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done));
    out.append(to);
    // Goes on in the source behind the match and never in the inserted text, so replacing "a" by
    // "aa" ends. Changing "ab" to "x" in "abab" gives "xx" with all set and "xab" without.
    done = at + from.size();
    if (!all) break;
  }
  out.append(text.substr(done));
  return out;
}

// What a cell of `type` stores once its displayed text is `text`.
CellValue new_cell_value(const std::string& type, const std::string& text) {
  // A cell of number type, or without a type, can hold a number again: "42" changed to "52" stays
  // numeric. A string cell changed to "52" stays text.
  if (type.empty() || type == "n") {
    if (std::optional<std::string> number = detect_number(text)) return CellValue::number(std::move(*number));
    return CellValue::plain_text(text);
  }
  if (type == "b") {
    std::string word = unicode_lower(trim_unicode(text));
    if (word == "1" || word == "true" || word == "истина") return CellValue::boolean(true);
    if (word == "0" || word == "false" || word == "ложь") return CellValue::boolean(false);
  }
  return CellValue::plain_text(text);
}

}  // namespace

Result<std::string> replace_in_workbook(std::string_view package, std::string_view old_string,
                                        std::string_view new_string, bool replace_all) {
  if (old_string.empty()) return fail("old_string пуст — укажите точный текст ячейки, который нужно заменить");
  if (old_string.find_first_of("\t\n") != std::string_view::npos)
    return fail("old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells");
  OfficePackage opened = TRY(open_office_package(package));
  std::vector<SheetEntry> sheets = TRY(list_sheets(opened));
  std::vector<std::string> shared_strings;
  if (std::optional<std::string> strings_xml = read_package_part(opened, "xl/sharedStrings.xml"))
    shared_strings = read_shared_strings(*strings_xml);

  ReplacedParts replaced;
  std::vector<std::string> noted;
  std::size_t total = 0;
  CellSearch search(old_string);
  for (const SheetEntry& sheet : sheets) {
    std::optional<std::string> xml = read_package_part(opened, sheet.part);
    if (!xml) continue;
    SheetCells cells = read_sheet_cells(*xml, shared_strings);
    std::vector<PartEdit> edits;
    std::size_t written = 0;  // the bytes of the new cells
    for (const SheetRow& row : cells.rows) {
      for (const SheetCell& cell : row.cells) {
        std::size_t count = search.count(cell);
        if (count == 0) continue;
        std::string letters = column_letters(cell.column);
        // Tested after the match, so a formula whose value does not contain the text does not
        // block the edit.
        if (cell.formula)
          return fail(
              fmt::format("в ячейке «{}»!{}{} формула, а её значение считает Excel — задайте новую формулу или "
                          "значение полем cells",
                          sheet.name, letters, cell.row));
        noted.push_back(fmt::format("{}!{}{}", sheet.name, letters, cell.row));
        // Adds occurrences, not cells, so two in one cell already need replace_all.
        total += count;
        // A second occurrence without replace_all refuses the edit: its place is noted, no more.
        if (total > 1 && !replace_all) continue;
        std::string text = replaced_text(cell.shown(), old_string, new_string, replace_all);
        edits.push_back(
            {cell.start, cell.end, cell_xml(cell.column, cell.row, cell.style, new_cell_value(cell.type, text))});
        // A shared string shown by many cells becomes a copy in each: the sheet has a size.
        if ((written += edits.back().replacement.size()) > k_max_part_bytes)
          return fail(fmt::format("после замены лист «{}» был бы больше {} МБ — документ не изменён; меняйте меньше "
                                  "ячеек за раз",
                                  sheet.name, k_max_part_bytes >> 20));
      }
    }
    // Only changed sheets are entered. What was gathered for the first match is dropped if the
    // check on total refuses the edit.
    if (!edits.empty()) replaced[sheet.part] = apply_part_edits(*xml, std::move(edits));
  }
  if (total == 0)
    return fail(
        "old_string не найден в ячейках — сверьте текст с тем, что показал Read (замена — в пределах одной ячейки)");
  if (total > 1 && !replace_all)
    return fail(fmt::format(
        "old_string встречается {} раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true "
        "(найден в {})",
        total, fmt::join(noted, ", ")));
  return finish_xlsx_edit(package, std::move(replaced));
}

}  // namespace velmo::office

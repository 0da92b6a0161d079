/*
 * Turns tables written as plain text into the parts of an Excel workbook. The text is first cut
 * into sheets of string cells, then the sheets get names Excel accepts, and only after that are
 * the parts written, because the workbook part quotes the final names. A sheet is tied together by
 * its number alone: the content types, the workbook's sheet list, its relationships and the
 * worksheet's file name all derive from it, so a change to one numbering has to be made in the
 * others. Beyond the constants there is no shared state.
 */
#include "agent/office/xlsx_writer.hpp"

#include "agent/office/number_text.hpp"
#include "agent/office/table_text.hpp"
#include "agent/office/xml_escape.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmo::office {

namespace {

// Opens the parts put together with fmt::format; the two constant parts below carry the same
// declaration in their own text.
constexpr std::string_view kXlsxDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr std::string_view kXlsxWorkbookContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view kXlsmWorkbookContentType = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";

constexpr std::string_view kXlsxPackageRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

// Style 0 is plain; style 1 the bold font of header rows.
constexpr std::string_view kXlsxStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
    "</styleSheet>";

// The split keeps one row fixed, and A2 is the first cell of the area that scrolls below it.
constexpr std::string_view kXlsxFrozenHeader =
    "<sheetViews><sheetView workbookViewId=\"0\">"
    "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>";

// The numbers in this message repeat kXlsxMaxColumns and kXlsxMaxRows, so they have to change
// together.
constexpr std::string_view kXlsxLimitMessage = "в листе Excel не больше 16384 столбцов и 1048576 строк";
constexpr std::size_t kXlsxMaxColumns = 16'384;
constexpr std::size_t kXlsxMaxRows = 1'048'576;
constexpr std::size_t kXlsxMaxSheetNameChars = 31;
// Column widths are in characters of the default font, the unit of the width attribute.
constexpr std::size_t kXlsxMinColumnWidth = 8;
constexpr std::size_t kXlsxMaxColumnWidth = 60;

using TextRow = std::vector<std::string>;

// Rows may differ in length, so code that walks down a column has to check each row's size first.
struct TextSheet {
  std::string name;
  std::vector<TextRow> rows;
  // Set only when a separator line directly follows the sheet's first row and that row is a pipe
  // row. The row is then bold, frozen and exempt from number detection.
  bool header = false;
};

// The sheets of the text, in order; always at least one.
std::vector<TextSheet> read_text_sheets(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text, CarriageReturn::drop);
  std::vector<TextSheet> sheets;
  // Takes the rows that stand before any heading.
  TextSheet current{"Лист1", {}, false};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_unicode(lines[i]);
    // A blank line does not end a table: the rows on both sides of it land in the same sheet, one
    // after the other.
    if (t.empty()) continue;
    if (t.starts_with("## ") || t.starts_with("# ")) {
      std::string name(trim_unicode(t.substr(t.find(' '))));
      // A sheet without rows is dropped here, so the default sheet vanishes when the text opens
      // with a heading, and so does a heading directly followed by another.
      if (!current.rows.empty()) sheets.push_back(std::move(current));
      current = TextSheet{std::move(name), {}, false};
      continue;
    }
    if (is_table_separator(t)) continue;
    TextRow cells;
    if (t.starts_with('|')) {
      cells = split_pipe_row(t);
      // Only the first row of a sheet can be its header; a second pipe table under the same
      // heading adds its top row as an ordinary one.
      if (current.rows.empty() && i + 1 < lines.size() && is_table_separator(lines[i + 1])) current.header = true;
    } else if (t.find('\t') != std::string_view::npos) {
      cells = split_trimmed(t, '\t');
    } else if (t.find(';') != std::string_view::npos && t.find(',') == std::string_view::npos) {
      // The delimiter is chosen line by line, and a comma anywhere rules the semicolon out: "a;b"
      // is split at the semicolon, "a;b,c" at the comma.
      cells = split_delimited(t, ';');
    } else {
      cells = split_delimited(t, ',');
    }
    current.rows.push_back(std::move(cells));
  }
  // No heading follows the last sheet to push it. An empty one is kept only when it would be the
  // sole sheet, since a workbook needs at least one: the text "# A" alone gives one empty sheet
  // named "A".
  if (!current.rows.empty() || sheets.empty()) sheets.push_back(std::move(current));
  return sheets;
}

// Folds `name` itself; the entries of `folded_names` must have been folded already.
bool sheet_name_taken(const std::vector<std::string>& folded_names, const std::string& name) {
  return std::find(folded_names.begin(), folded_names.end(), unicode_fold(name)) != folded_names.end();
}

// TextSheet names a workbook_part accepts: the characters "[]:*?/\" removed, at most 31 characters, and
// unique regardless of letter case; a name that is empty or taken becomes "Лист{n}" with the
// sheet's number, or the next number that is free.
void name_text_sheets(std::vector<TextSheet>& sheets) {
  std::vector<std::string> folded_names;
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    std::string cleaned;
    for (char c : sheets[n - 1].name) {
      if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) cleaned += c;
    }
    // The cut comes before the uniqueness test, so two long names that differ only after the 31st
    // character are caught as equal.
    std::string name(utf8_first_chars(cleaned, kXlsxMaxSheetNameChars));
    // Earlier sheets keep their names. With "Data", "data" and "Лист2", the second is taken and
    // becomes "Лист2"; the third then finds its own name taken and becomes "Лист3".
    for (std::size_t number = n; is_blank_text(name) || sheet_name_taken(folded_names, name); ++number)
      name = fmt::format("Лист{}", number);
    folded_names.push_back(unicode_fold(name));
    sheets[n - 1].name = std::move(name);
  }
}

// Gives each column the width of its longest cell plus 2, held between 8 and 60: a longest cell of
// 3 characters gives 8, one of 20 gives 22, one of 100 gives 60. A sheet without columns gets no
// cols element, because the format does not allow an empty one.
std::string text_sheet_columns_element(const TextSheet& sheet, std::size_t columns) {
  if (columns == 0) return {};
  std::string out = "<cols>";
  for (std::size_t j = 0; j < columns; ++j) {
    std::size_t longest = 0;
    for (const TextRow& row : sheet.rows) {
      if (j < row.size()) longest = std::max(longest, utf8_char_count(row[j]));
    }
    std::size_t width = std::clamp(longest + 2, kXlsxMinColumnWidth, kXlsxMaxColumnWidth);
    out += fmt::format("<col min=\"{}\" max=\"{}\" width=\"{}\" customWidth=\"1\"/>", j + 1, j + 1, width);
  }
  out += "</cols>";
  return out;
}

// The formula test comes first, so a formula in a header row still becomes one, in bold. A lone
// "=" is text. In a header row a value such as "2024" stays text, because numbers are looked for
// only in other rows. Text goes inline into the cell, so the package needs no shared-strings part.
std::string text_sheet_cell(const std::string& text, const std::string& reference, bool header) {
  std::string_view style = header ? " s=\"1\"" : "";
  if (text.size() > 1 && text.starts_with('='))
    return fmt::format("<c r=\"{}\"{}><f>{}</f></c>", reference, style, xml_escape(text.substr(1)));
  if (!header) {
    if (std::optional<std::string> number = detect_number(text))
      return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", reference, style, *number);
  }
  return fmt::format("<c r=\"{}\" t=\"inlineStr\"{}><is><t xml:space=\"preserve\">{}</t></is></c>", reference, style,
                     xml_escape(text));
}

std::string text_worksheet(const TextSheet& sheet, std::size_t columns) {
  std::string rows;
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    rows += fmt::format("<row r=\"{}\">", i + 1);
    const TextRow& row = sheet.rows[i];
    for (std::size_t j = 0; j < row.size(); ++j) {
      // An empty cell can be left out because each written cell names its own place: "a", "", "c"
      // in the first row give A1 and C1.
      if (row[j].empty()) continue;
      rows += text_sheet_cell(row[j], fmt::format("{}{}", column_letters(j), i + 1), sheet.header && i == 0);
    }
    rows += "</row>";
  }
  // The schema fixes this order: sheet views, then columns, then the sheet data.
  return fmt::format(
      "{}<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">{}{}<sheetData>{}</sheetData>"
      "</worksheet>",
      kXlsxDeclaration, sheet.header ? kXlsxFrozenHeader : "", text_sheet_columns_element(sheet, columns), rows);
}

std::size_t text_sheet_column_count(const TextSheet& sheet) {
  std::size_t columns = 0;
  for (const TextRow& row : sheet.rows) columns = std::max(columns, row.size());
  return columns;
}

std::string workbook_content_types(std::size_t sheets, WorkbookType type) {
  std::string overrides;
  // Each worksheet needs its own override, since the default for the "xml" extension says only
  // that a part is XML.
  for (std::size_t n = 1; n <= sheets; ++n) {
    overrides += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        n);
  }
  return fmt::format(
      "{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"{}\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>{}</Types>",
      kXlsxDeclaration, type == WorkbookType::macro_enabled ? kXlsmWorkbookContentType : kXlsxWorkbookContentType,
      overrides);
}

std::string workbook_part(const std::vector<TextSheet>& sheets) {
  std::string entries;
  for (std::size_t n = 1; n <= sheets.size(); ++n)
    entries += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", xml_escape(sheets[n - 1].name), n, n);
  // Formula cells are written without a computed value, so fullCalcOnLoad has the application work
  // them out on opening.
  return fmt::format(
      "{}<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>{}</sheets>"
      "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>",
      kXlsxDeclaration, entries);
}

std::string workbook_part_relationships(std::size_t sheets) {
  std::string relationships;
  for (std::size_t n = 1; n <= sheets; ++n) {
    relationships += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "worksheet\" Target=\"worksheets/sheet{}.xml\"/>",
        n, n);
  }
  // The sheets use rId1 up to their count, so the styles take the next number: rId3 in a workbook
  // of two sheets.
  relationships += fmt::format(
      "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>",
      sheets + 1);
  return fmt::format(
      "{}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">{}"
      "</Relationships>",
      kXlsxDeclaration, relationships);
}

}  // namespace

std::string column_letters(std::size_t index) {
  std::string letters;
  // There is no zero digit in column letters, hence the 1-based n and the n - 1 in each step. For
  // index 27, n is 28: 27 % 26 = 1 gives "B", then n = 27 / 26 = 1 gives "A" in front, so "AB".
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters;
}

Result<PackageParts> build_xlsx(std::string_view text, WorkbookType type) {
  std::vector<TextSheet> sheets = read_text_sheets(text);
  name_text_sheets(sheets);
  PackageParts parts{
      {"[Content_Types].xml", workbook_content_types(sheets.size(), type)},
      {"_rels/.rels", std::string(kXlsxPackageRelationships)},
      {"xl/workbook.xml", workbook_part(sheets)},
      {"xl/_rels/workbook.xml.rels", workbook_part_relationships(sheets.size())},
      {"xl/styles.xml", std::string(kXlsxStyles)},
  };
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    const TextSheet& sheet = sheets[n - 1];
    std::size_t columns = text_sheet_column_count(sheet);
    // Checked before the worksheet is rendered, so an oversized sheet costs no formatting; one
    // such sheet fails the whole workbook.
    if (columns > kXlsxMaxColumns || sheet.rows.size() > kXlsxMaxRows) return fail(std::string(kXlsxLimitMessage));
    parts.push_back({fmt::format("xl/worksheets/sheet{}.xml", n), text_worksheet(sheet, columns)});
  }
  return parts;
}

}  // namespace velmo::office

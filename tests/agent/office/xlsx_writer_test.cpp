/*
 * Checks build_xlsx, which turns plain text into the parts of a new workbook, and column_letters,
 * which names a column from its index. Lines become rows, headings start sheets, and a Markdown
 * rule line makes the row above it a header. The helpers build the parts and pick them by
 * position, with the workbook at 2 and sheet n at 4 + n; PartsNameEverySheet fixes that order. The
 * tests compare XML text only, and no other program opens the result.
 */
#include "agent/office/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velmo::office {
namespace {

// Repeats a string rather than a char, because a letter such as "ж" takes two bytes in UTF-8.
std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A failed build is recorded and gives an empty list. The at() calls in the helpers below then
// throw instead of reading past the end.
PackageParts written_workbook(const std::string& text) {
  Result<PackageParts> parts = build_xlsx(text);
  EXPECT_TRUE(parts) << parts.error();
  return parts ? *parts : PackageParts{};
}

std::vector<std::string> written_sheet_names(const PackageParts& parts) {
  std::vector<std::string> names;
  // Group 1 is the name as it stands in the XML, so an escaped character would stay escaped.
  static const std::regex name("<sheet name=\"([^\"]*)\"");
  const std::string& workbook = parts.at(2).content;
  for (auto it = std::sregex_iterator(workbook.begin(), workbook.end(), name); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

// The <sheetData> of sheet `n`.
std::string written_sheet_data(const PackageParts& parts, std::size_t n) {
  // `n` counts from 1: sheet 1 is part 5, after the five parts that do not belong to a single
  // sheet.
  const std::string& sheet = parts.at(4 + n).content;
  // Skips the 11 characters of "<sheetData>", so the result has neither tag.
  std::size_t start = sheet.find("<sheetData>") + 11;
  return sheet.substr(start, sheet.find("</sheetData>") - start);
}

TEST(BuildXlsx, CellsOfEachKind) {
  struct Case {
    std::string cell;
    std::string xml;
  };
  // A decimal comma becomes a point and a percentage is divided by 100, so 12,5% is stored as
  // 0.125. "007" stays text because a number would lose its zeros, and a lone "=" is text because
  // no formula follows it.
  const Case cases[] = {
      {"42", "<c r=\"A1\"><v>42</v></c>"},
      {"-3,5", "<c r=\"A1\"><v>-3.5</v></c>"},
      {"12,5%", "<c r=\"A1\"><v>0.125</v></c>"},
      {"007", "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">007</t></is></c>"},
      {"=SUM(A1:A3)", "<c r=\"A1\"><f>SUM(A1:A3)</f></c>"},
      {"=B1<>\"x\"", "<c r=\"A1\"><f>B1&lt;&gt;&quot;x&quot;</f></c>"},
      {"=", "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">=</t></is></c>"},
      {"a & b", "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a &amp; b</t></is></c>"},
  };
  // A tab in the line keeps commas and quotes in the cell; the line's second cell is "-".
  for (const Case& c : cases) {
    EXPECT_EQ(
        written_sheet_data(written_workbook(c.cell + "\t-"), 1),
        "<row r=\"1\">" + c.xml + "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">-</t></is></c></row>")
        << c.cell;
  }
}

TEST(BuildXlsx, RowsFromEachLineForm) {
  // The separator is chosen for each line: a tab goes before a comma, and a comma before a
  // semicolon. So "1;5,2" splits into "1;5" and 2, while "p;q" splits at the semicolon. The blank
  // line makes no row, so seven lines give six rows. An empty field writes no cell but keeps its
  // column, which puts x in B5; a line with only a comma gives an empty row.
  std::string text =
      "a,b,\"c, d\"\n"
      "1;5,2\n"
      "x,y\tz\n"
      "p;q\n"
      "\n"
      ",x\n"
      ",\n";
  EXPECT_EQ(written_sheet_data(written_workbook(text), 1),
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">b</t></is></c>"
            "<c r=\"C1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">c, d</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">1;5</t></is></c>"
            "<c r=\"B2\"><v>2</v></c></row>"
            "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x,y</t></is></c>"
            "<c r=\"B3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">z</t></is></c></row>"
            "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">p</t></is></c>"
            "<c r=\"B4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">q</t></is></c></row>"
            "<row r=\"5\"><c r=\"B5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x</t></is></c></row>"
            "<row r=\"6\"></row>");
}

TEST(BuildXlsx, HeaderRowIsBoldTextAndFrozen) {
  // The rule line makes no row of its own, so the data starts in row 2. In the header even 2024 is
  // stored as text, with style 1.
  PackageParts with = written_workbook("| Год | 2024 |\n|---|---|\n| a | 1 |");
  EXPECT_EQ(written_sheet_data(with, 1),
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">Год</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">2024</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
            "<c r=\"B2\"><v>1</v></c></row>");
  // The match runs on into "<cols>" because the order matters: the format wants the sheet views
  // before the columns.
  EXPECT_NE(with[5].content.find("<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                                 "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>"),
            std::string::npos);
  // The same table without the rule line has no header: 2024 is a number again and nothing is
  // frozen.
  PackageParts without = written_workbook("| Год | 2024 |\n| a | 1 |");
  EXPECT_EQ(without[5].content.find("sheetViews"), std::string::npos);
  EXPECT_NE(written_sheet_data(without, 1).find("<c r=\"B1\"><v>2024</v></c>"), std::string::npos);
}

TEST(BuildXlsx, HeadingsStartSheets) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"Лист1"}},
      {"# Продажи\n1\n2\n3\n## Итоги\n4\n5", {"Продажи", "Итоги"}},
      // A heading right after another only renames the empty sheet; an empty last sheet is dropped.
      {"# A\n# B\n1\n# C", {"B"}},
      {"a\n### not a sheet\n#nor this", {"Лист1"}},
      {"# [a]:b*?/\\c\n1", {"abc"}},
      {"# []\n1", {"Лист1"}},
      {"# " + std::string(40, 'x') + "\n1", {std::string(31, 'x')}},
      // Characters are counted, not bytes.
      {"# " + std::string(20, 'x') + repeated("ж", 30) + "\n1", {std::string(20, 'x') + repeated("ж", 11)}},
      {"# Итоги\n1\n# Итоги\n2", {"Итоги", "Лист2"}},
      // Names are unique without regard to case, the fallback names included.
      {"# Итоги\n1\n# итоги\n2", {"Итоги", "Лист2"}},
      {"# Лист2\n1\n# Лист2\n2", {"Лист2", "Лист3"}},
      {"# лист2\n1\n# x\n2\n# x\n3", {"лист2", "x", "Лист3"}},
  };
  for (const Case& c : cases) {
    PackageParts parts = written_workbook(c.text);
    EXPECT_EQ(written_sheet_names(parts), c.names) << c.text;
    // Five parts are there for every workbook and each sheet adds one, so a dropped empty sheet
    // must not leave its part behind.
    EXPECT_EQ(parts.size(), 5 + c.names.size()) << c.text;
  }
}

TEST(BuildXlsx, ColumnWidthsFollowLongestCell) {
  // The width is the longest cell plus 2, held between 8 and 60: 3 characters give 8, 20 give 22,
  // and 100 give 60. In the second line three tabs put the 10 x into column 4, where they outweigh
  // the single ж and give 12.
  std::string text =
      "abc\t" + std::string(20, 'b') + "\t" + std::string(100, 'c') + "\tж\n-\t\t\t" + std::string(10, 'x') + "\n";
  const std::string sheet = written_workbook(text)[5].content;
  EXPECT_NE(sheet.find("<cols><col min=\"1\" max=\"1\" width=\"8\" customWidth=\"1\"/>"
                       "<col min=\"2\" max=\"2\" width=\"22\" customWidth=\"1\"/>"
                       "<col min=\"3\" max=\"3\" width=\"60\" customWidth=\"1\"/>"
                       "<col min=\"4\" max=\"4\" width=\"12\" customWidth=\"1\"/></cols>"),
            std::string::npos)
      << sheet;
  // Empty text still makes one sheet. It has no "<cols>" at all, since that element may not be
  // empty.
  EXPECT_EQ(written_workbook("")[5].content,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData></sheetData></worksheet>");
}

TEST(BuildXlsx, PartsNameEverySheet) {
  PackageParts parts = written_workbook("# a\n1\n# b\n2");
  std::vector<std::string> names;
  for (const PackagePart& part : parts) names.push_back(part.name);
  // The other tests index the parts by number, so a change in this order breaks them as well.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                                             "xl/worksheets/sheet2.xml"}));
  // These two parts are pinned by their length in bytes; a change to their text that alters the
  // length needs new numbers here.
  EXPECT_EQ(parts[1].content.size(), 296u);
  EXPECT_EQ(parts[4].content.size(), 738u);
  EXPECT_NE(parts[0].content.find("<Override PartName=\"/xl/worksheets/sheet2.xml\""), std::string::npos);
  // With two sheets the styles get id 3. The closing tag in the match shows that they come last.
  EXPECT_NE(parts[3].content.find("<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                                  "2006/relationships/styles\" Target=\"styles.xml\"/></Relationships>"),
            std::string::npos);
  // The macro-enabled type differs in the content type of the workbook part, so it must be absent
  // by default and present when asked for.
  const std::string macro_type = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  EXPECT_EQ(parts[0].content.find(macro_type), std::string::npos);
  Result<PackageParts> macro = build_xlsx("1", WorkbookType::macro_enabled);
  ASSERT_TRUE(macro);
  EXPECT_NE((*macro)[0].content.find("<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + macro_type + "\"/>"),
            std::string::npos);
}

TEST(BuildXlsx, RefusesSheetsBeyondTheLimits) {
  const std::string limit = "в листе Excel не больше 16384 столбцов и 1048576 строк";
  // 16,384 commas separate 16,385 cells, one too many; one comma fewer makes exactly 16,384, which
  // is accepted below. Empty cells count too.
  std::string wide(16'384, ',');
  // The wide row is in the second sheet, so the limit must be checked for later sheets as well as
  // the first.
  EXPECT_EQ(build_xlsx("# a\n1\n# b\n" + wide), Result<PackageParts>(fail(limit)));
  EXPECT_TRUE(build_xlsx(std::string(16'383, ',')));
  std::string tall;
  // One row more than the limit of 1,048,576.
  for (int i = 0; i < 1'048'577; ++i) tall += "1\n";
  EXPECT_EQ(build_xlsx(tall), Result<PackageParts>(fail(limit)));
}

TEST(ColumnLetters, BijectiveBase26) {
  // The index starts at 0 and there is no zero digit, so Z is followed by AA. One and two letters
  // cover 26 + 676 = 702 names, which makes 701 ZZ and 702 AAA. 16,383 is the last column the
  // writer accepts.
  const std::pair<std::size_t, std::string> cases[] = {{0, "A"},    {25, "Z"},    {26, "AA"},
                                                       {701, "ZZ"}, {702, "AAA"}, {16'383, "XFD"}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(column_letters(index), letters) << index;
}

}  // namespace
}  // namespace velmo::office

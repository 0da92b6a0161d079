/*
 * Checks edit_xlsx_cells, which takes a workbook as bytes and a JSON object of addresses and
 * values, and gives back new bytes or an error message. Most tests build a small package in memory
 * with the testing helpers and run one edit on it. The result is then looked at twice: as exact
 * sheet XML through sheet_data_of, and as values read by openpyxl. Failures are compared by their
 * full message. The last test starts from files written by openpyxl and LibreOffice, so both
 * programs must be installed.
 */
#include "agent/office/xlsx_cells.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/office/edit_support.hpp"
#include "agent/office/package.hpp"

namespace velmo::office {
namespace {

using nlohmann::json;
using testing::WorkbookLayout;
using testing::part_of;
using testing::worksheet;

// The sheetData element of a worksheet text.
std::string sheet_data_of(const std::string& xml) {
  // The search text has no closing bracket, so it finds both "<sheetData>" and the empty element
  // "<sheetData/>".
  auto from = xml.find("<sheetData");
  auto to = xml.find("</sheetData>");
  if (from == std::string::npos) return "none";
  // With no closing tag the element is the empty form, so the cut runs up to its own "/>"; the 2
  // keeps those two characters.
  if (to == std::string::npos) return xml.substr(from, xml.find("/>", from) + 2 - from);
  // The closing tag is 12 characters long and stays in the result, so the expected texts below
  // carry both tags.
  return xml.substr(from, to + 12 - from);
}

// The cells are ready XML, and their addresses are not matched against `number`. Empty cells still
// give an open and a close tag, never "<row/>".
std::string row_of(int number, const std::string& cells) {
  return "<row r=\"" + std::to_string(number) + "\">" + cells + "</row>";
}

// Each row holds one number equal to its row: rows_1_to(2) gives A1 = 1 and A2 = 2.
std::string rows_1_to(int last) {
  std::string rows;
  for (int r = 1; r <= last; ++r)
    rows += row_of(r, "<c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c>");
  return rows;
}

// Each case: the sheetData before, the cells object, the sheetData after, and what openpyxl
// reads on the sheet afterwards (a subset).
TEST(XlsxCellsPeers, CellsAreReplacedAndInsertedWhereTheirAddressesBelong) {
  // These two cells leave column B free, so a new B2 has to land between them and not at the end
  // of the row.
  const std::string a2 = R"(<c r="A2"><v>1</v></c>)";
  const std::string c2 = R"(<c r="C2"><v>3</v></c>)";
  // C3 holds the text and the range of shared formula 0, while the cell in `user` only points at
  // it with si="0". Overwriting the user leaves the formula whole; overwriting C3 is refused, as a
  // later test shows.
  const std::string anchor = R"(<row r="3"><c r="C3"><f t="shared" ref="C3:C4" si="0">A3*2</f><v>2</v></c></row>)";
  const std::string user = R"(<row r="4"><c r="C4"><f t="shared" si="0"/><v>4</v></c></row>)";
  struct Case {
    const char* what;
    std::string before;
    // A list of pairs that each start with a string becomes a JSON object, and the library keeps
    // its keys sorted by bytes. The order written in a case is therefore lost: B7 and A7 arrive as
    // A7, B7. "B2" sorts before "b2", which is why the case with two spellings ends with 2.
    json cells;
    // Compared as text, so attributes and their order count. A style such as s="4" must survive
    // even where t="s" turns into t="inlineStr".
    std::string after;
    // Formulas are expected as their text, "=A1+1", not as a computed number. Removed cells are
    // not listed here; `after` proves that they are gone.
    json read;
  } cases[] = {
      {"number between two cells",
       "<sheetData>" + row_of(2, a2 + c2) + "</sheetData>",
       {{"B2", 42}},
       "<sheetData>" + row_of(2, a2 + R"(<c r="B2"><v>42</v></c>)" + c2) + "</sheetData>",
       {{"A2", 1}, {"B2", 42}, {"C2", 3}}},
      {"text over a styled shared string",
       "<sheetData>" + row_of(2, R"(<c r="B2" s="4" t="s"><v>0</v></c>)") + "</sheetData>",
       {{"B2", "привет"}},
       "<sheetData>" + row_of(2, R"(<c r="B2" s="4" t="inlineStr"><is><t xml:space="preserve">привет</t></is></c>)") +
           "</sheetData>",
       {{"B2", "привет"}}},
      {"a number written as text",
       "<sheetData>" + rows_1_to(1) + "</sheetData>",
       {{"B2", "1 234,5"}},
       "<sheetData>" + rows_1_to(1) + row_of(2, R"(<c r="B2"><v>1234.5</v></c>)") + "</sheetData>",
       {{"B2", 1234.5}}},
      {"words, a lone equals sign, a formula",
       "<sheetData>" + rows_1_to(1) + "</sheetData>",
       {{"B2", "12 яблок"}, {"C2", "="}, {"D2", "  =A1+1 "}, {"E2", true}, {"F2", 2.5}},
       "<sheetData>" + rows_1_to(1) +
           row_of(2, R"(<c r="B2" t="inlineStr"><is><t xml:space="preserve">12 яблок</t></is></c>)"
                     R"(<c r="C2" t="inlineStr"><is><t xml:space="preserve">=</t></is></c>)"
                     R"(<c r="D2"><f>A1+1</f></c><c r="E2" t="b"><v>1</v></c><c r="F2"><v>2.5</v></c>)") +
           "</sheetData>",
       {{"B2", "12 яблок"}, {"C2", "="}, {"D2", "=A1+1"}, {"E2", true}, {"F2", 2.5}}},
      {"null removes, empties or passes",
       "<sheetData>" + row_of(2, a2 + R"(<c r="B2"><v>5</v></c><c r="C2" s="3" t="s"><v>0</v></c>)") + "</sheetData>",
       {{"B2", nullptr}, {"C2", ""}, {"D2", nullptr}, {"D9", nullptr}},
       "<sheetData>" + row_of(2, a2 + R"(<c r="C2" s="3"/>)") + "</sheetData>",
       {{"A2", 1}}},
      {"a new row before a higher one",
       "<sheetData>" + rows_1_to(5) + row_of(9, "") + "</sheetData>",
       {{"B7", 1}},
       "<sheetData>" + rows_1_to(5) + row_of(7, R"(<c r="B7"><v>1</v></c>)") + row_of(9, "") + "</sheetData>",
       {{"B7", 1}, {"A5", 5}}},
      {"a new row at the end, its cells in column order",
       "<sheetData>" + rows_1_to(5) + "</sheetData>",
       {{"B7", 1}, {"A7", 2}, {"C6", nullptr}},
       "<sheetData>" + rows_1_to(5) + row_of(7, R"(<c r="A7"><v>2</v></c><c r="B7"><v>1</v></c>)") + "</sheetData>",
       {{"A7", 2}, {"B7", 1}}},
      {"rows into an empty sheetData",
       "<sheetData/>",
       {{"B7", 1}, {"A1", "x"}},
       "<sheetData>" + row_of(1, R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">x</t></is></c>)") +
           row_of(7, R"(<c r="B7"><v>1</v></c>)") + "</sheetData>",
       {{"B7", 1}, {"A1", "x"}}},
      {"an empty-element row opened",
       R"(<sheetData><row r="3" spans="1:4"/></sheetData>)",
       {{"B3", 7}},
       R"(<sheetData><row r="3" spans="1:4"><c r="B3"><v>7</v></c></row></sheetData>)",
       {{"B3", 7}}},
      {"the later of two spellings wins",
       "<sheetData/>",
       {{"B2", 1}, {"b2", 2}},
       "<sheetData>" + row_of(2, R"(<c r="B2"><v>2</v></c>)") + "</sheetData>",
       {{"B2", 2}}},
      {"a cell that uses a shared formula",
       "<sheetData>" + anchor + user + "</sheetData>",
       {{"C4", 7}},
       "<sheetData>" + anchor + row_of(4, R"(<c r="C4"><v>7</v></c>)") + "</sheetData>",
       {{"C4", 7}}},
      {"cells without addresses",
       "<sheetData><row><c><v>1</v></c><c><v>2</v></c><c r=\"E1\"><v>5</v></c></row></sheetData>",
       {{"B1", 9}, {"C1", 3}, {"F1", 6}},
       R"(<sheetData><row><c><v>1</v></c><c r="B1"><v>9</v></c><c r="C1"><v>3</v></c><c r="E1"><v>5</v></c><c r="F1"><v>6</v></c></row></sheetData>)",
       {{"B1", 9}, {"C1", 3}, {"E1", 5}, {"F1", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The single shared string has index 0, which is what the cells with t="s" point to before the
    // edit.
    std::string input = testing::workbook({.sheets = {{"Sheet1", worksheet(c.before)}}, .shared_strings = {"старое"}});
    auto out = edit_xlsx_cells(input, c.cells);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(sheet_data_of(part_of(*out, "xl/worksheets/sheet1.xml")), c.after);
    // A changed cell can make stored results of formulas stale, so the workbook must ask for a
    // full recalculation on opening. This is required in every case, the one that only clears
    // cells included.
    EXPECT_NE(part_of(*out, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
    json read = testing::openpyxl_values(*out)["Sheet1"];
    // Looking up a missing address in a non-const json adds a null there, so a cell that was not
    // written fails the comparison as null.
    for (const auto& [address, value] : c.read.items()) EXPECT_EQ(read[address], value) << address;
  }
}

TEST(XlsxCellsPeers, KeysNameSheetsWithoutRegardToAsciiCase) {
  std::string input = testing::workbook({.sheets = {{"Sheet1", worksheet("<sheetData/>")},
                                                    {"Мой лист", worksheet("<sheetData/>")},
                                                    {"лист2", worksheet("<sheetData/>")}}});
  // Covers a sheet name in other ASCII case, a quoted name with spaces around it, an absolute
  // address with dollar signs, and a bare address, which goes to the first sheet.
  auto out = edit_xlsx_cells(input, {{"SHEET1!A1", 1}, {" 'Мой лист' !C3", "x"}, {"лист2!$B$2", 2}, {"D4", 4}});
  ASSERT_TRUE(out) << out.error();
  json read = testing::openpyxl_values(*out);
  // The whole sheet object is compared, so a stray cell would fail too. The extra parentheses keep
  // the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(read["Sheet1"], (json{{"A1", 1}, {"D4", 4}}));
  EXPECT_EQ(read["Мой лист"], (json{{"C3", "x"}}));
  EXPECT_EQ(read["лист2"], (json{{"B2", 2}}));
}

TEST(XlsxCellsPeers, FailuresNameWhatIsWrongAndChangeNothing) {
  const std::string anchor =
      R"(<sheetData><row r="3"><c r="C3"><f t="shared" ref="C3:C5" si="0">A3*2</f><v>2</v></c></row></sheetData>)";
  const std::string array =
      R"(<sheetData><row r="1"><c r="A1"><f t="array" ref="A1:A2">{1;2}</f><v>1</v></c></row></sheetData>)";
  // The second name starts with a small Cyrillic letter. The key "Лист2!A1" must miss it, because
  // only ASCII letters are compared without regard to case.
  WorkbookLayout two = {.sheets = {{"Лист1", worksheet("<sheetData/>")}, {"лист2", worksheet("<sheetData/>")}}};
  WorkbookLayout anchored = {.sheets = {{"Sheet1", worksheet(anchor)}, {"Arr", worksheet(array)}}};
  // This sheet has no sheetData at all. Writing a value there fails, while null succeeds because
  // there is nothing to remove.
  WorkbookLayout no_data = {.sheets = {{"Sheet1", worksheet("")}}};
  // Follows the key quoted as it was written, sheet name included. A0 fails because rows count
  // from 1, and XFE is one column past XFD, the last one.
  const std::string address = " — не адрес ячейки (пример: B2 или Лист1!B2)";
  const std::string value = "значение ячейки — число, текст, «=формула», true/false или null";
  struct Case {
    // Points at one of the layouts above, which several cases share; they must outlive the table.
    const WorkbookLayout* layout;
    json cells;
    // An empty message means that the edit must succeed.
    std::string message;
  } cases[] = {
      {&two, {{"Лист2!A1", 1}}, "листа «Лист2» нет — в книге: «Лист1», «лист2»"},
      {&two, {{"A1:B2", 1}}, "«A1:B2»" + address},
      {&two, {{"A0", 1}}, "«A0»" + address},
      {&two, {{"лист2!XFE1", 1}}, "«лист2!XFE1»" + address},
      {&two, {{"B2", json::array({1})}}, "B2: " + value},
      {&two, {{"B2", json::object()}}, "B2: " + value},
      // Keys in byte order: "A0" comes before "B2", so its message wins.
      {&two, {{"B2", json::array()}, {"A0", 1}}, "«A0»" + address},
      {&anchored, {{"C3", 1}}, "ячейка C3 — начало общей формулы или формулы массива; меняйте её в Excel"},
      {&anchored, {{"Arr!A1", nullptr}}, "ячейка A1 — начало общей формулы или формулы массива; меняйте её в Excel"},
      {&no_data, {{"A1", 1}}, "в листе нет таблицы ячеек (sheetData)"},
      {&no_data, {{"A1", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cells.dump());
    auto out = edit_xlsx_cells(testing::workbook(*c.layout), c.cells);
    // Successful cases stop here, since there is no error to compare.
    if (c.message.empty()) {
      EXPECT_TRUE(out) << out.error();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.message);
  }
}

TEST(XlsxCellsPeers, BrokenWorkbooksFailBeforeAnyCell) {
  auto parts = testing::workbook_parts({.sheets = {{"Sheet1", worksheet("<sheetData/>")}}});
  // Zips the workbook again with one part left out and the others in their old order. A name that
  // matches no part would leave the package whole.
  auto without = [&](const std::string& name) {
    testing::Parts kept;
    for (const auto& part : parts)
      if (part.first != name) kept.push_back(part);
    return testing::zip_parts(kept);
  };
  // Each of the three removals takes away the next link on the way to a cell: the workbook, its
  // relationships, then the sheet they lead to. Every missing link has its own message.
  EXPECT_EQ(edit_xlsx_cells(without("xl/workbook.xml"), {{"A1", 1}}).error(), "в файле нет книги Excel");
  EXPECT_EQ(edit_xlsx_cells(without("xl/_rels/workbook.xml.rels"), {{"A1", 1}}).error(), "в книге нет листов");
  EXPECT_EQ(edit_xlsx_cells(without("xl/worksheets/sheet1.xml"), {{"A1", 1}}).error(),
            "в книге нет части xl/worksheets/sheet1.xml");
  // Here the input is not a zip archive at all, so the failure comes before any part is looked up.
  EXPECT_EQ(edit_xlsx_cells("plain text", {{"A1", 1}}).error(), "файл повреждён или это не документ Office");
}

// Workbooks that the programs wrote, edited and opened again: openpyxl reads the values, and
// LibreOffice computes a formula that was stored without a cached value.
TEST(XlsxCellsPeers, EditedWorkbooksOpenInOpenpyxlAndLibreOffice) {
  velmo::testing::TempDir dir;
  testing::run_program({"/usr/bin/python3", testing::fixture_script(), "openpyxl", (dir / "book.xlsx").string()});
  std::string from_openpyxl = velmo::testing::read_file(dir / "book.xlsx");
  // The same book saved by LibreOffice gives a second input with another program's XML.
  std::string from_libreoffice = testing::libreoffice_convert(from_openpyxl, "xlsx");
  for (const std::string* input : {&from_openpyxl, &from_libreoffice}) {
    // The keys without a sheet go to the first sheet, Данные. The sum on Итоги refers to B2, which
    // the same call changes.
    auto out =
        edit_xlsx_cells(*input, {{"B2", 20}, {"C2", "=B2*2"}, {"Итоги!B1", "=SUM(Данные!B2:B3)"}, {"A5", "новая"}});
    ASSERT_TRUE(out) << out.error();
    json read = testing::openpyxl_values(*out);
    // A2 was not edited; it shows that the neighbours of a changed cell keep their text.
    EXPECT_EQ(read["Данные"]["A2"], "чай");
    EXPECT_EQ(read["Данные"]["B2"], 20);
    // openpyxl gives the formula's text. Its result is checked only in the CSV below, where 20 * 2
    // comes out as 40.
    EXPECT_EQ(read["Данные"]["C2"], "=B2*2");
    EXPECT_EQ(read["Данные"]["A5"], "новая");
    EXPECT_EQ(read["Итоги"]["B1"], "=SUM(Данные!B2:B3)");
    // The first sheet as LibreOffice computes it: row 2 holds чай, 20 and 40.
    std::string csv = testing::libreoffice_convert(*out, "csv");
    EXPECT_NE(csv.find("чай,20,40"), std::string::npos) << csv;
    EXPECT_NE(csv.find("новая"), std::string::npos) << csv;
  }
}

}  // namespace
}  // namespace velmo::office

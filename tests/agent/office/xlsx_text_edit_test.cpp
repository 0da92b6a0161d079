/*
 * Checks replace_in_workbook, which looks for a text in the cells of every sheet and gives back
 * new package bytes, or a message that says why nothing was replaced. Its last argument decides
 * whether several occurrences are all replaced or refused. The tests build packages in memory and
 * compare the sheet XML and the values openpyxl reads, or the full text of a refusal. The last
 * test passes the output of one edit into a second one and needs openpyxl and LibreOffice
 * installed.
 */
#include "agent/office/xlsx_text_edit.hpp"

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

// Gives only what stands between the tags. An empty "<sheetData/>" comes back as "none", the same
// as a missing element.
std::string sheet_data_of(const std::string& xml) {
  auto from = xml.find("<sheetData>");
  auto to = xml.find("</sheetData>");
  if (from == std::string::npos || to == std::string::npos) return "none";
  // 11 is the length of "<sheetData>", which is skipped here.
  return xml.substr(from + 11, to - from - 11);
}

// Each case: one row of cells before, the replacement, the row after and what openpyxl reads.
TEST(XlsxTextEditPeers, CellsKeepTheirKindWhereTheNewTextAllows) {
  struct Case {
    const char* what;
    std::string cell;
    // Matched against the text a reader sees, not the XML: a stored 1 in a boolean cell is found
    // as ИСТИНА, and "&amp;" is found as "&".
    std::string old_string;
    std::string new_string;
    // The style stays in all cases that have one, and the kind follows the new text. 42 to 43 is
    // still a number, but "43 шт" is not, so that cell becomes an inline string.
    std::string after;
    // The JSON type counts as well: 43 and "43" are not equal, so a number saved as text would
    // fail.
    json read;
  } cases[] = {
      {"a shared string becomes an inline string with its style", R"(<c r="A1" s="3" t="s"><v>0</v></c>)", "Итого",
       "Всего", R"(<c r="A1" s="3" t="inlineStr"><is><t xml:space="preserve">Всего</t></is></c>)", "Всего"},
      {"a number stays a number", R"(<c r="A1" s="2"><v>42</v></c>)", "42", "43", R"(<c r="A1" s="2"><v>43</v></c>)",
       43},
      {"a number given words becomes text", R"(<c r="A1"><v>42</v></c>)", "42", "43 шт",
       R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">43 шт</t></is></c>)", "43 шт"},
      {"a boolean named in Russian", R"(<c r="A1" t="b"><v>1</v></c>)", "ИСТИНА", "ложь",
       R"(<c r="A1" t="b"><v>0</v></c>)", false},
      {"a boolean given other words becomes text", R"(<c r="A1" t="b"><v>0</v></c>)", "ЛОЖЬ", "нет",
       R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">нет</t></is></c>)", "нет"},
      {"part of an inline string", R"(<c r="A1" t="inlineStr"><is><t>a &amp; b</t></is></c>)", "&", "и",
       R"(<c r="A1" t="inlineStr"><is><t xml:space="preserve">a и b</t></is></c>)", "a и b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string package =
        testing::workbook({.sheets = {{"Лист1", worksheet("<sheetData><row r=\"1\">" + c.cell + "</row></sheetData>")}},
                           .shared_strings = {"Итого"}});
    // With false the text must occur exactly once in the workbook, which holds here because A1 is
    // the only cell.
    auto edited = replace_in_workbook(package, c.old_string, c.new_string, false);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(sheet_data_of(part_of(*edited, "xl/worksheets/sheet1.xml")), "<row r=\"1\">" + c.after + "</row>");
    EXPECT_EQ(testing::openpyxl_values(*edited)["Лист1"]["A1"], c.read);
  }
}

TEST(XlsxTextEditPeers, EverySheetIsSearchedAndTheWorkbookRecalculates) {
  // The word is stored as one shared string that two sheets use, and twice more inside an inline
  // string.
  WorkbookLayout layout{
      .sheets = {{"Лист1", worksheet(R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>)"
                                     R"(<c r="B1" t="inlineStr"><is><t>кот и кот</t></is></c></row></sheetData>)")},
                 {"Лист2", worksheet(R"(<sheetData><row r="3"><c r="B3" t="s"><v>0</v></c></row></sheetData>)")}},
      .shared_strings = {"кот"},
      .calc_chain = true};
  std::string package = testing::workbook(layout);
  // There are four occurrences, A1, two in B1, and B3 on the other sheet, so without true this
  // call would be refused.
  auto edited = replace_in_workbook(package, "кот", "пёс", true);
  ASSERT_TRUE(edited) << edited.error();
  json values = testing::openpyxl_values(*edited);
  EXPECT_EQ(values["Лист1"]["A1"], "пёс");
  EXPECT_EQ(values["Лист1"]["B1"], "пёс и пёс");
  EXPECT_EQ(values["Лист2"]["B3"], "пёс");
  // The shared table must stay as it was. Changed cells get their own inline text, so another cell
  // pointing at the same entry could not change by accident.
  EXPECT_EQ(part_of(*edited, "xl/sharedStrings.xml"), part_of(package, "xl/sharedStrings.xml"));
  EXPECT_NE(part_of(*edited, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
  // The calculation chain is expected to go. The relationships and the content types both name
  // that part, which is why they are among the parts that differ.
  EXPECT_EQ(testing::compare_rebuilt(package, *edited,
                                     {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels", "[Content_Types].xml"},
                                     {"xl/calcChain.xml"}),
            "ok");
}

TEST(XlsxTextEditPeers, RefusalsNameTheCells) {
  // "50" stands here in a plain number, twice in a text, and as the stored result of a formula.
  // The text in B3 also holds one "и", the shared string that sheet2 uses.
  const std::string sheet1 = worksheet(R"(<sheetData><row r="1"><c r="A1"><v>50</v></c></row>)"
                                       R"(<row r="3"><c r="B3" t="inlineStr"><is><t>50 и 50</t></is></c></row>)"
                                       R"(<row r="4"><c r="B4"><f>A1*1</f><v>50</v></c></row></sheetData>)");
  const std::string sheet2 = worksheet(R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData>)");
  std::string package = testing::workbook({.sheets = {{"Лист1", sheet1}, {"Лист2", sheet2}}, .shared_strings = {"и"}});
  struct Case {
    const char* what;
    std::string old_string;
    // The order of the checks shows in these texts. "50" occurs four times, yet the formula is
    // reported and not the count. No row has 50 in two neighbouring cells, so a tab in the search
    // text is enough for the refusal about several cells.
    std::string message;
  } cases[] = {
      {"a formula's value, even beside plain occurrences", "50",
       "в ячейке «Лист1»!B4 формула, а её значение считает Excel — задайте новую формулу или значение полем cells"},
      {"several cells, each noted once", "и",
       "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: "
       "true (найден в Лист1!B3, Лист2!A1)"},
      {"across cells", "50\t50",
       "old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells"},
      {"across rows", "50\n50",
       "old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells"},
      {"a miss", "60",
       "old_string не найден в ячейках — сверьте текст с тем, что показал Read (замена — в пределах одной ячейки)"},
      {"nothing to look for", "", "old_string пуст — укажите точный текст ячейки, который нужно заменить"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto edited = replace_in_workbook(package, c.old_string, "x", false);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), c.message);
  }
  // A cell that holds the text twice counts twice and is noted once.
  auto in_one_cell = replace_in_workbook(testing::workbook({.sheets = {{"Лист1", sheet2}}, .shared_strings = {"a a"}}),
                                         "a", "b", false);
  // The shared string "a a" gives a count of 2 from one cell, while the list of places names A1
  // once.
  ASSERT_FALSE(in_one_cell);
  EXPECT_EQ(in_one_cell.error(),
            "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: "
            "true (найден в Лист1!A1)");
}

// Workbooks that the programs wrote (LibreOffice's with shared strings and styles), edited twice
// and opened again by both.
TEST(XlsxTextEditPeers, EditedWorkbooksOpenInOpenpyxlAndLibreOffice) {
  velmo::testing::TempDir dir;
  testing::run_program({"/usr/bin/python3", testing::fixture_script(), "openpyxl", (dir / "book.xlsx").string()});
  std::string from_openpyxl = velmo::testing::read_file(dir / "book.xlsx");
  std::string from_libreoffice = testing::libreoffice_convert(from_openpyxl, "xlsx");
  for (const std::string* input : {&from_openpyxl, &from_libreoffice}) {
    auto renamed = replace_in_workbook(*input, "кофе", "какао", false);
    ASSERT_TRUE(renamed) << renamed.error();
    // The second edit reads the output of the first, so that output must itself be a valid input.
    // "12" has to occur once in the whole book, or this call would be refused.
    auto out = replace_in_workbook(*renamed, "12", "15", false);
    ASSERT_TRUE(out) << out.error();
    json read = testing::openpyxl_values(*out);
    EXPECT_EQ(read["Данные"]["A3"], "какао");
    // Compared with a number, so 12 must have become the number 15 and not a text.
    EXPECT_EQ(read["Данные"]["B2"], 15);
    // B3 stands beside the renamed A3 and must keep its value.
    EXPECT_EQ(read["Данные"]["B3"], 30.5);
    std::string csv = testing::libreoffice_convert(*out, "csv");
    EXPECT_NE(csv.find("чай,15"), std::string::npos) << csv;
    EXPECT_NE(csv.find("какао,30.5"), std::string::npos) << csv;
  }
}

}  // namespace
}  // namespace velmo::office

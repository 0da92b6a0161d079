/*
 * Checks the pieces from which a worksheet edit is built: turning column numbers and addresses
 * into each other, reading shared strings and cells out of XML, writing a cell back, and splicing
 * edits into a part. The reader records byte offsets into the original XML, and the edits are
 * given as such offsets, so an offset that is off by one would corrupt the part. Expected offsets
 * are therefore found by searching the same XML text. The last test covers the check that rejects
 * a part whose markup no longer balances.
 */
#include "agent/office/sheet_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::office {
namespace {

// There is no zero digit, so Z is followed by AA. 703 is 1*676 + 1*26 + 1, giving AAA, and 16384
// is 24*676 + 6*26 + 4, giving XFD. Column 0 has no letters.
TEST(SheetModel, ColumnLettersCountInBijectiveBase26) {
  struct Case {
    std::uint32_t column;
    const char* letters;
  } cases[] = {{0, ""},    {1, "A"},    {26, "Z"},    {27, "AA"},    {52, "AZ"},
               {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const Case& c : cases) EXPECT_EQ(column_letters(c.column), c.letters) << c.column;
}

// The pair is column, then row. XFD1048576 is the last cell; XFE1 and A1048577 lie one step past
// it. Outer spaces, dollar signs and lower case are accepted, but a space inside is not.
// A99999999999 exceeds 32 bits and must be refused rather than wrap round to a valid row.
TEST(SheetModel, ParseCellRefAcceptsOnlyAddressesInsideTheSheet) {
  using Ref = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* text;
    Ref ref;
  } cases[] = {
      {" $b$12 ", Ref{{2, 12}}},
      {"A1", Ref{{1, 1}}},
      {"XFD1048576", Ref{{16384, 1048576}}},
      {"xfd1", Ref{{16384, 1}}},
      {"XFE1", std::nullopt},
      {"A0", std::nullopt},
      {"A1048577", std::nullopt},
      {"ABCD1", std::nullopt},
      {"B", std::nullopt},
      {"12", std::nullopt},
      {"B2C", std::nullopt},
      {"B-2", std::nullopt},
      {"", std::nullopt},
      {"A99999999999", std::nullopt},
      {"A1:B2", std::nullopt},
      {"B 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cell_ref(c.text), c.ref) << c.text;
}

// An empty value with no style needs no element at all, while a styled one keeps its cell so that
// the formatting survives. In text, a CR LF pair becomes a single LF and the markup characters are
// escaped.
TEST(SheetModel, CellXmlWritesEachKindOfValue) {
  const std::optional<std::string> none;
  const std::optional<std::string> style = "4";
  struct Case {
    std::optional<std::string> style;
    CellValue value;
    const char* xml;
  } cases[] = {
      {none, CellValue::empty(), ""},
      {style, CellValue::empty(), R"(<c r="B2" s="4"/>)"},
      {none, CellValue::number("1234.5"), R"(<c r="B2"><v>1234.5</v></c>)"},
      {style, CellValue::boolean(true), R"(<c r="B2" s="4" t="b"><v>1</v></c>)"},
      {none, CellValue::boolean(false), R"(<c r="B2" t="b"><v>0</v></c>)"},
      {none, CellValue::plain_text("a<b & \"c\"\r\n\td"),
       "<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b &amp; &quot;c&quot;\n\td</t></is></c>"},
      {style, CellValue::formula("IF(A1<2,\"x\",B1)"), R"(<c r="B2" s="4"><f>IF(A1&lt;2,&quot;x&quot;,B1)</f></c>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_xml(2, 2, c.style, c.value), c.xml);
}

TEST(SheetModel, PartEditsApplyBackToFrontInOnePass) {
  // Given out of order; an insertion and a replacement at one start put the insertion first.
  std::vector<PartEdit> edits = {{0, 1, "[a]"}, {4, 6, "EF"}, {2, 2, "+"}, {4, 4, "^"}, {2, 3, "C"}};
  // Offsets refer to the original text: a becomes [a], b stays, + goes in before C, d stays, and ^
  // goes in before EF. Working from the back keeps the earlier offsets valid.
  EXPECT_EQ(apply_part_edits("abcdef", edits), "[a]b+Cd^EF");
  // The replacement is listed first here, yet the insertion at the same start still comes out
  // first.
  EXPECT_EQ(apply_part_edits("abcdef", {{4, 6, "EF"}, {4, 4, "^"}}), "abcd^EF");
  // An offset equal to the text's length appends.
  EXPECT_EQ(apply_part_edits("abc", {{3, 3, "!"}}), "abc!");
  EXPECT_EQ(apply_part_edits("abc", {}), "abc");
}

TEST(SheetModel, SharedStringsJoinTheRunsOfEachEntry) {
  std::string xml = R"(<?xml version="1.0"?><sst xmlns="x"><si><t>plain</t></si><si/>)"
                    R"(<si><r><rPr><b/></rPr><t xml:space="preserve">bold </t></r><r><t>&amp;rest&#x41;</t></r></si>)"
                    R"(<si><t> keep </t><rPh><t>ph</t></rPh></si><si><t>cut)";
  // The empty entry keeps its place, because cells name strings by index and later ones would
  // shift. The phonetic run's text is joined in as well, and the entry cut off before its closing
  // tag is dropped.
  EXPECT_EQ(read_shared_strings(xml), (std::vector<std::string>{"plain", "", "bold &restA", " keep ph"}));
}

// The positions a rewrite relies on, in a sheet with a normal row, an empty-element row and the
// end of sheetData.
TEST(SheetModel, SheetCellsRecordWhereRowsAndCellsLie) {
  std::string row2 =
      R"(<row r="2" spans="1:3"><c r="A2" s="3" t="s"><v>1</v></c><c r="C2"><f ref="C2:C4">A2*2</f><v>8</v></c></row>)";
  std::string row5 = R"(<row r="5" spans="1:2"/>)";
  std::string xml = "<worksheet><sheetData>" + row2 + row5 + "</sheetData></worksheet>";
  SheetCells sheet = read_sheet_cells(xml, {"zero", "one"});

  ASSERT_EQ(sheet.rows.size(), 2u);
  const SheetRow& first = sheet.rows[0];
  std::size_t row2_at = xml.find("<row r=\"2\"");
  EXPECT_EQ(first.number, 2u);
  EXPECT_EQ(first.start, row2_at);
  // The content runs from just past the row's opening tag up to its closing tag.
  EXPECT_EQ(first.content_start, xml.find("<c r=\"A2\""));
  EXPECT_EQ(first.content_end, xml.find("</row>"));
  EXPECT_FALSE(first.empty_element);
  ASSERT_EQ(first.cells.size(), 2u);
  const SheetCell& a2 = first.cells[0];
  EXPECT_EQ(a2.start, xml.find("<c r=\"A2\""));
  // The end is exclusive, so it equals the start of the adjoining cell.
  EXPECT_EQ(a2.end, xml.find("<c r=\"C2\""));
  EXPECT_EQ(a2.style, "3");
  EXPECT_EQ(a2.type, "s");
  // Type s makes the stored 1 an index into the shared strings, so it shows the second of them.
  EXPECT_EQ(a2.shown(), "one");
  EXPECT_FALSE(a2.formula);
  const SheetCell& c2 = first.cells[1];
  EXPECT_EQ(c2.column, 3u);
  EXPECT_EQ(c2.row, 2u);
  EXPECT_EQ(c2.formula, "A2*2");
  // This formula element carries a ref, the range that the formula covers.
  EXPECT_TRUE(c2.formula_master);
  EXPECT_EQ(c2.text, "8");
  EXPECT_EQ(c2.end, xml.find("</row>"));
  EXPECT_FALSE(c2.style);

  const SheetRow& empty = sheet.rows[1];
  EXPECT_EQ(empty.number, 5u);
  EXPECT_TRUE(empty.empty_element);
  EXPECT_EQ(empty.start, xml.find(row5));
  // A row without a closing tag has an empty content range placed just after its element, not
  // inside it.
  EXPECT_EQ(empty.content_start, xml.find(row5) + row5.size());
  EXPECT_EQ(empty.content_end, empty.content_start);
  EXPECT_EQ(sheet.sheet_data_end, xml.find("</sheetData>"));
  EXPECT_FALSE(sheet.empty_sheet_data);

  std::string bare = "<worksheet><dimension ref=\"A1\"/><sheetData/></worksheet>";
  SheetCells none = read_sheet_cells(bare, {});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.sheet_data_end);
  // With no closing tag to record, the span of the whole sheetData element is given instead, its
  // end exclusive.
  EXPECT_EQ(none.empty_sheet_data, std::pair(bare.find("<sheetData/>"), bare.find("</worksheet>")));
}

TEST(SheetModel, SheetCellsNumberWhatHasNoAddressAndReadEachType) {
  std::string xml =
      "<sheetData>"
      "<row><c><v>1</v></c><c t=\"b\"><v>0</v></c><c t=\"b\"><v> 1 </v></c></row>"
      "<row><c t=\"s\"><v>7</v></c><c r=\"E2\" t=\"s\"><v>+1</v></c><c "
      "t=\"inlineStr\"><is><t>a&amp;b</t></is></c></row>"
      "<row r=\"9\"><c r=\"C9\"/><c r=\"A9\" t=\"str\"><f>\"x\"</f><v>x</v></c><c t=\"e\"><v>#N/A</v></c></row>"
      "<row><c r=\"zz\"><v>2</v></c></row>"
      "</sheetData>";
  // Missing addresses continue from the previous one: the cell after E2 is column 6, the one after
  // A9 is column 2 although C9 came earlier, and the row after 9 is 10. The unusable address zz
  // falls back the same way. Shared index 7 is out of range and shows nothing, while +1 is read as
  // 1.
  SheetCells sheet = read_sheet_cells(xml, {"s0", "s1"});
  struct Seen {
    std::uint32_t row, column;
    std::string text;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const SheetRow& row : sheet.rows)
    for (const SheetCell& cell : row.cells) seen.push_back({cell.row, cell.column, std::string(cell.shown())});
  std::vector<Seen> expected = {{1, 1, "1"},   {1, 2, "ЛОЖЬ"}, {1, 3, "ИСТИНА"}, {2, 1, ""},     {2, 5, "s1"},
                                {2, 6, "a&b"}, {9, 3, ""},     {9, 1, "x"},      {9, 2, "#N/A"}, {10, 1, "2"}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(sheet.rows.size(), 4u);
  EXPECT_EQ(sheet.rows[1].number, 2u);
  EXPECT_EQ(sheet.rows[3].number, 10u);

  // Keeping the cells of some rows only: every row is still there, in its place.
  SheetCells some = read_sheet_cells(xml, {"s0", "s1"}, {2, 10});
  ASSERT_EQ(some.rows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(some.rows[i].number, sheet.rows[i].number);
    EXPECT_EQ(some.rows[i].start, sheet.rows[i].start);
    EXPECT_EQ(some.rows[i].content_end, sheet.rows[i].content_end);
    // The last row carries no number in the XML, so selecting 10 shows that the filter uses the
    // derived number.
    bool kept = some.rows[i].number == 2 || some.rows[i].number == 10;
    ASSERT_EQ(some.rows[i].cells.size(), kept ? sheet.rows[i].cells.size() : 0u);
    for (std::size_t j = 0; kept && j < some.rows[i].cells.size(); ++j) {
      EXPECT_EQ(some.rows[i].cells[j].column, sheet.rows[i].cells[j].column);
      EXPECT_EQ(some.rows[i].cells[j].shown(), sheet.rows[i].cells[j].shown());
    }
  }
}

TEST(SheetModel, SheetCellsKeepTheRowsBeforeAnXmlError) {
  std::string xml = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></x></row>";
  SheetCells sheet = read_sheet_cells(xml, {});
  // The mismatched tag lies in row 2. Whether that row is listed is left open, but if it is, it
  // must hold no cells, so a half-read row cannot pass for a complete one.
  ASSERT_GE(sheet.rows.size(), 1u);
  ASSERT_EQ(sheet.rows[0].cells.size(), 1u);
  EXPECT_EQ(sheet.rows[0].cells[0].text, "1");
  // Reading stopped before the closing sheetData tag, so no end is recorded.
  EXPECT_FALSE(sheet.sheet_data_end);
  if (sheet.rows.size() > 1) {
    EXPECT_TRUE(sheet.rows[1].cells.empty());
  }
}

TEST(SheetModel, CheckEditedXmlStopsBrokenParts) {
  EXPECT_EQ(check_edited_xml("<w:document><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>"),
            std::nullopt);
  EXPECT_EQ(check_edited_xml("<?xml version=\"1.0\"?><a><b/>text &amp; <![CDATA[<x>]]></a>"), std::nullopt);
  // Input that ends with elements still open gives the plain message; the stray closing tag below
  // also gets the reader's description in brackets.
  EXPECT_EQ(check_edited_xml("<w:p><w:r><w:t>x</w:t>"), "правка испортила разметку документа — документ не изменён");

  auto stray = check_edited_xml("<w:p>x</w:p></w:r>");
  ASSERT_TRUE(stray);
  const std::string head = "правка испортила разметку документа (";
  const std::string tail = ") — документ не изменён";
  ASSERT_TRUE(stray->starts_with(head) && stray->ends_with(tail)) << *stray;
  EXPECT_GT(stray->size(), head.size() + tail.size()) << "the reader's description is missing";
}

}  // namespace
}  // namespace velmo::office

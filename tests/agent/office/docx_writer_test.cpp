/*
 * Checks the WordprocessingML that the writer makes from Markdown-like text, by exact string
 * comparison. The small builders docx_run and docx_paragraph are first compared with literal XML;
 * the later tests then use them, through word_run and word_paragraph, to spell out what they
 * expect. inline_runs covers the marks within a line, and build_docx covers the splitting of lines
 * into blocks and the list of package parts, from which word_body cuts the part under test. The
 * tests share constants and helpers but no changing state.
 */
#include "agent/office/docx_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::office {
namespace {

// Run properties are plain XML fragments that nested marks join with the outer mark first: italic
// inside bold is kBoldRun + kItalicRun, and code inside bold is kBoldRun + kCodeRun. The
// comparison is textual, so this order counts.
const std::string kBoldRun = "<w:b/>";
const std::string kItalicRun = "<w:i/>";
const std::string kCodeRun =
    "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
    "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";

std::string word_run(const std::string& text, const std::string& properties = "") { return docx_run(text, properties); }

// An absent style or indent leaves its element out. Cases that pass {} as the style mean "no
// style", not an empty name.
std::string word_paragraph(const std::string& runs, std::optional<std::string> style = std::nullopt,
                           std::optional<int> indent = std::nullopt) {
  return docx_paragraph(style, indent, runs);
}

// What build_docx puts between <w:body> and <w:sectPr>.
std::string word_body(const std::string& text) {
  // Index 3 is the document part; FixedPartsInOrder holds that order in place.
  std::string document = build_docx(text)[3].content;
  // 8 is the length of "<w:body>". Text from the input cannot end the slice early, because its "<"
  // is escaped and so never forms a "<w:sectPr>" tag.
  std::size_t start = document.find("<w:body>") + 8;
  return document.substr(start, document.find("<w:sectPr>") - start);
}

TEST(DocxRun, WrapsPropertiesAndEscapesText) {
  // Empty text gives no run at all, even with properties, so an empty line or cell ends up as a
  // paragraph without runs.
  EXPECT_EQ(docx_run("", kBoldRun), "");
  EXPECT_EQ(docx_run(" a<b ", ""), "<w:r><w:t xml:space=\"preserve\"> a&lt;b </w:t></w:r>");
  EXPECT_EQ(docx_run("x", kBoldRun), "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>");
}

TEST(DocxParagraph, StyleThenIndent) {
  EXPECT_EQ(docx_paragraph(std::nullopt, std::nullopt, ""), "<w:p></w:p>");
  // The style has to come before the indent inside w:pPr. The hanging part sets the first line
  // back: with left at 900 and hanging at 300 it starts at 600, where a list marker goes, and
  // wrapped lines start at 900.
  EXPECT_EQ(docx_paragraph("Quote", 900, "R"),
            "<w:p><w:pPr><w:pStyle w:val=\"Quote\"/><w:ind w:left=\"900\" w:hanging=\"300\"/></w:pPr>R</w:p>");
}

TEST(InlineRuns, MarksAndTheirNesting) {
  struct Case {
    std::string text;
    std::string runs;
  };
  // A mark pairs with the nearest twin after it. In "***a***" the opening "**" closes at offset 4,
  // leaving "*a" inside, where the lone "*" is literal but still bold, and the last "*" falls
  // outside as plain text. A literal mark also ends its run, which is why "a ** b" gives two runs.
  // An underscore pairs even in the middle of a word.
  const Case cases[] = {
      {"Итог: **важно** и *тонко*",
       word_run("Итог: ") + word_run("важно", kBoldRun) + word_run(" и ") + word_run("тонко", kItalicRun)},
      {"**жирный _и курсив_**", word_run("жирный ", kBoldRun) + word_run("и курсив", kBoldRun + kItalicRun)},
      // A mark without its twin stays literal, and so do two marks with nothing between them.
      {"a ** b", word_run("a **") + word_run(" b")},
      {"a **** b", word_run("a **") + word_run("**") + word_run(" b")},
      {"snake_case_name", word_run("snake") + word_run("case", kItalicRun) + word_run("name")},
      // Marks inside code are not read.
      {"`x*y*z`", word_run("x*y*z", kCodeRun)},
      {"**`a` b**", word_run("a", kBoldRun + kCodeRun) + word_run(" b", kBoldRun)},
      // At one position the longer mark wins: "**" opens, not "*".
      {"***a***", word_run("*", kBoldRun) + word_run("a", kBoldRun) + word_run("*")},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_runs(c.text, ""), c.runs) << c.text;
}

TEST(BuildDocx, LinesBecomeBlocks) {
  struct Case {
    std::string text;
    std::string body;
  };
  const std::string rule =
      "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:color=\"BFBFBF\"/></w:pBdr></w:pPr></w:p>";
  // Headings of four to six hashes share Heading3; seven hashes, or none followed by a space, make
  // plain text. A list item's indent is 500 plus 400 for every two leading whitespace characters,
  // a tab counting as one: four spaces give 1300, two tabs 900. Numbers are kept as typed, so
  // "007." is not renumbered. Blank lines yield no paragraph, and the \x01, which XML 1.0 does not
  // allow, is dropped.
  const Case cases[] = {
      {"# Один\n## Два\n### Три", word_paragraph(word_run("Один"), "Heading1") +
                                      word_paragraph(word_run("Два"), "Heading2") +
                                      word_paragraph(word_run("Три"), "Heading3")},
      {"#### T\n###### T", word_paragraph(word_run("T"), "Heading3") + word_paragraph(word_run("T"), "Heading3")},
      {"#T\n####### T", word_paragraph(word_run("#T")) + word_paragraph(word_run("####### T"))},
      {"- a\n  - b\n    * c\n\t\t• d", word_paragraph(word_run("•\t") + word_run("a"), {}, 500) +
                                           word_paragraph(word_run("•\t") + word_run("b"), {}, 900) +
                                           word_paragraph(word_run("•\t") + word_run("c"), {}, 1300) +
                                           word_paragraph(word_run("•\t") + word_run("d"), {}, 900)},
      {"1. один\n007. **x**", word_paragraph(word_run("1.\t") + word_run("один"), {}, 500) +
                                  word_paragraph(word_run("007.\t") + word_run("x", kBoldRun), {}, 500)},
      {"1.5 литра\na. b", word_paragraph(word_run("1.5 литра")) + word_paragraph(word_run("a. b"))},
      {"> q\n>q\n>  ",
       word_paragraph(word_run("q"), "Quote") + word_paragraph(word_run("q"), "Quote") + word_paragraph("", "Quote")},
      {"a\n\n\n  \nb", word_paragraph(word_run("a")) + word_paragraph(word_run("b"))},
      {"---\n***\n- - -", rule + rule + word_paragraph(word_run("•\t") + word_run("- -"), {}, 500)},
      // A carriage return before a line feed belongs to the break; a tab stays in the text.
      {"a\tb\r\nc\x01\r", word_paragraph(word_run("a\tb")) + word_paragraph(word_run("c"))},
  };
  for (const Case& c : cases) EXPECT_EQ(word_body(c.text), c.body) << c.text;
}

TEST(BuildDocx, CodeBlockKeepsLinesAsWritten) {
  std::string code = [] {
    std::string out;
    // Each code line is a paragraph of its own. The empty one stays as an empty Code paragraph,
    // unlike a blank line outside a fence, and "**x**" keeps its asterisks.
    for (const char* line : {"  if (a < b && c) {", "", "    **x**", "  }"})
      out += word_paragraph(word_run(line), "Code");
    return out;
  }();
  // The language name after the opening fence is not output, and the closing fence may be
  // indented.
  EXPECT_EQ(word_body("```cpp\n  if (a < b && c) {\n\n    **x**\n  }\n  ```\nafter"),
            code + word_paragraph(word_run("after")));
  // Without a closing fence the code runs to the end.
  EXPECT_EQ(word_body("```\n# not a heading"), word_paragraph(word_run("# not a heading"), "Code"));
  // Written out literally, since the expectations above get their escaping from docx_run itself.
  EXPECT_NE(word_body("```\na < b & c").find("a &lt; b &amp; c"), std::string::npos);
}

TEST(BuildDocx, PipeTables) {
  // Ends with the grid still open, because the number of w:gridCol elements differs by case. A
  // width of type "pct" counts fiftieths of a percent, so 5000 is the full width.
  const std::string head =
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:left w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:right w:val=\"single\" w:sz=\"4\" "
      "w:color=\"BFBFBF\"/><w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:insideV w:val=\"single\" "
      "w:sz=\"4\" w:color=\"BFBFBF\"/></w:tblBorders><w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right "
      "w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
  const std::string shaded = "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/></w:tcPr>";
  // A cell holds a paragraph even when it has no runs, because Word requires one in every w:tc.
  auto cell = [](const std::string& props, const std::string& runs) {
    return "<w:tc>" + props + word_paragraph(runs) + "</w:tc>";
  };
  // The header row has two columns, so the short row "| 1 |" is filled up with an empty cell.
  // Shading and bold belong to the header only, and the first line without a pipe ends the table.
  EXPECT_EQ(word_body("| a | b |\n|---|:-:|\n| 1 |\nnext"),
            head + "<w:gridCol/><w:gridCol/></w:tblGrid>" + "<w:tr>" + cell(shaded, word_run("a", kBoldRun)) +
                cell(shaded, word_run("b", kBoldRun)) + "</w:tr><w:tr>" + cell("", word_run("1")) + cell("", "") +
                "</w:tr></w:tbl>" + word_paragraph(word_run("next")));
  // Without a separator in the second line there is no header; separators elsewhere are skipped.
  EXPECT_EQ(word_body("|*x*|\n|y|\n|---|"), head + "<w:gridCol/></w:tblGrid><w:tr>" +
                                                cell("", word_run("x", kItalicRun)) + "</w:tr><w:tr>" +
                                                cell("", word_run("y")) + "</w:tr></w:tbl>");
  // Lines that leave no row still give a table with one declared column.
  EXPECT_EQ(word_body("|---|\n  |"), head + "<w:gridCol/></w:tblGrid></w:tbl>");
}

TEST(BuildDocx, FixedPartsInOrder) {
  PackageParts parts = build_docx("");
  ASSERT_EQ(parts.size(), 5u);
  // The numbers are sizes in bytes: an edit to the fixed XML of one of these parts needs its new
  // size here.
  const std::pair<std::string, std::size_t> fixed[] = {
      {"[Content_Types].xml", 557}, {"_rels/.rels", 298}, {"word/_rels/document.xml.rels", 283}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].name, fixed[i].first);
    EXPECT_EQ(parts[i].content.size(), fixed[i].second) << parts[i].name;
  }
  EXPECT_EQ(parts[3].name, "word/document.xml");
  EXPECT_EQ(word_body(""), "");
  EXPECT_EQ(parts[4].name, "word/styles.xml");
  EXPECT_EQ(parts[4].content.size(), 1873u);
  // The same text must give the same parts, so nothing that varies between calls, such as a time
  // or a random id, may enter them.
  EXPECT_EQ(build_docx("# a\n\n- b"), build_docx("# a\n\n- b"));
}

}  // namespace
}  // namespace velmo::office

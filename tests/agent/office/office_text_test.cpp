// Reading documents as text: one table of fixtures with their exact results, the workbooks
// against openpyxl's reading, a Writer-made PDF against pdftotext, an Impress-made presentation;
// and the helpers whose rules the table cannot reach.
#include "agent/office/office_text.hpp"

#include "office_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace velmo::office {
namespace {

using testing::fixture;
using testing::fixture_dir;

// The text expected for a sheet cut at 2000 rows, from "row 1", a tab and "1" up to row 2000. Each
// row ends with its own line break, so the closing note stands on a line by itself and nothing
// follows it.
std::string rows_2500_expected() {
  std::string text = "--- Лист «Rows» ---\n";
  for (int i = 1; i <= 2000; ++i) text += fmt::format("row {}\t{}\n", i, i);
  return text + "… показаны первые 2000 строк листа";
}

// The path and the bytes are given apart, so a row can pair a name with bytes from another file:
// "Report.DOCX" checks that the extension's case does not matter, and "cells.xlsm" reads the bytes
// of cells.xlsx. A failure text begins with the path exactly as the caller gave it, folder
// included.
TEST(OfficeTextPeers, EachFixtureReadsExactly) {
  struct Case {
    std::string path;     // as the caller names it
    std::string fixture;  // the bytes: a fixture's name, or the bytes themselves after "="
    std::string result;   // the text, or "!" and the failure
  };
  // Empty cells keep their place as tabs: "1", "2", then three tabs before "5" means two empty
  // cells between. Slides go by number, so slide 10 comes after slide 2, and the last line of a
  // result has no line break.
  const std::vector<Case> cases = {
      {"Report.DOCX", "report.docx", "Quarterly report\nRevenue grew by 12 percent.\nCosts stayed flat."},
      {"x.docx", "=hello", "!x.docx: файл повреждён или это не документ Office"},
      {"dir/nodoc.docx", "no_document.docx", "!dir/nodoc.docx: в файле нет текста документа Word"},
      {"table.docx", "table.docx", "a | b\none two | y"},
      {"references.docx", "references.docx", "a & b A cd\n[]\nkept inserted\n7"},
      {"blank_lines.docx", "blank_lines.docx", "first\n\nlast"},
      {"cells.xlsm", "cells.xlsx",
       "--- Лист «Данные» ---\n\t\tfirst\nИСТИНА\tЛОЖЬ\t=SUM(A1:A3)\trich text\nline one tab\n1\t2\t\t\t5\tback\n"
       "x & y\t#DIV/0!\n\n--- Лист «Second» ---\non the second"},
      {"rows.xlsx", "rows_2500.xlsx", rows_2500_expected()},
      {"norel.xlsx", "no_relationship.xlsx", "!norel.xlsx: в книге нет листов с данными"},
      {"empty.xlsx", "empty_rows.xlsx", "--- Лист «Пусто» ---"},
      {"nobook.xlsx", "no_workbook.xlsx", "!nobook.xlsx: в файле нет книги Excel"},
      {"x.xlsx", "=", "!x.xlsx: файл повреждён или это не документ Office"},
      {"slides.pptx", "slides.pptx",
       "--- Слайд 1 ---\nfirst slide\n\n--- Слайд 2 ---\nsecond slide\n\n--- Слайд 10 ---\ntenth slide"},
      {"none.pptx", "no_slides.pptx", "!none.pptx: в презентации нет слайдов"},
      {"paper.pdf", "paper.pdf", "!paper.pdf: это не PDF"},
      {"scan.pdf", "scan.pdf", "!scan.pdf: в PDF нет текста (похоже на скан — текст в картинках)"},
      {"short.pdf", "=%PD", "!short.pdf: это не PDF"},
  };
  for (const Case& c : cases) {
    // "=hello" gives the five bytes "hello" and "=" alone gives an empty input. Anything else is a
    // file name, and a fixture that cannot be opened also reads as empty bytes.
    std::string bytes = c.fixture.starts_with('=') ? c.fixture.substr(1) : fixture(c.fixture);
    auto read = read_office_text(c.path, bytes);
    // The result has two layers: the outer one is empty when the name is not one the reader
    // handles, the inner one holds the text or the failure. The outer must be checked before it is
    // dereferenced.
    ASSERT_TRUE(read.has_value()) << c.path;
    if (c.result.starts_with('!')) {
      ASSERT_FALSE(*read) << c.path << ": " << **read;
      EXPECT_EQ(read->error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(*read) << read->error();
      EXPECT_EQ(**read, c.result) << c.path;
    }
  }
  // These names leave the outer layer empty, which is different from a failure to read: the old
  // binary formats, plain text, and "docx" as a whole name without a dot.
  for (const char* other : {"a.doc", "a.xls", "notes.txt", "docx"}) EXPECT_FALSE(read_office_text(other, "x")) << other;
}

TEST(OfficeTextPeers, WorkbooksReadAsOpenpyxlSeesTheirCells) {
  // The JSON maps a workbook's file name to the text its cells should give. A name missing from it
  // becomes null, and get then throws, so the test cannot pass without an expectation.
  auto expected = nlohmann::json::parse(fixture("expected.json"));
  for (const char* name : {"openpyxl.xlsx", "budget.xlsx"}) {
    auto read = read_office_text(name, fixture(name));
    ASSERT_TRUE(read && *read) << name;
    EXPECT_EQ(**read, expected[name].get<std::string>()) << name;
  }
}

// Splits on whitespace and keeps the order, so two texts that differ only in spacing, line breaks
// or page breaks compare equal.
std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(OfficeTextPeers, WriterPdfGivesPdftotextsWordsInOrder) {
  auto read = read_office_text("writer.pdf", fixture("writer.pdf"));
  // The message must not touch the inner layer when the outer one is empty, hence the choice
  // between the two texts.
  ASSERT_TRUE(read && *read) << (read ? read->error() : "not a document");
  // The "-" makes pdftotext write to standard output, which the pipe collects in peer->out.
  auto peer = rt::run_collect({.argv = {"pdftotext", (fixture_dir() / "writer.pdf").string(), "-"},
                               .stdout_mode = rt::Stdio::pipe,
                               .stderr_mode = rt::Stdio::pipe},
                              {});
  ASSERT_TRUE(peer && peer->status.success());
  std::vector<std::string> ours = words_of(**read);
  EXPECT_EQ(ours, words_of(peer->out));
  // Two empty word lists would be equal, so the comparison above proves something only when there
  // are words at all.
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.front(), "Field");
}

TEST(OfficeTextPeers, ImpressPresentationReadsItsSlidesInOrder) {
  auto read = read_office_text("deck.pptx", fixture("deck.pptx"));
  ASSERT_TRUE(read && *read) << (read ? read->error() : "not a document");
  EXPECT_EQ(**read,
            "--- Слайд 1 ---\nOpening\nwhy we meet\n\n--- Слайд 2 ---\nMiddle\nwhat we found\n\n"
            "--- Слайд 3 ---\nClosing\nwhat comes next");
}

// The first case has three blank lines in a row, made of a bare carriage return, of a space and a
// tab, and of a no-break space; they become one. Blank lines at either end go entirely, and so do
// spaces at the very start of the text.
TEST(SqueezeBlankLines, TrimsLinesAndKeepsOneBlankLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  \r\n\r\n \t\r\n\xC2\xA0\nb\xE3\x80\x80\n\n", "a\n\nb"},
      {"\n\n  lead\n", "lead"},
      {"  indent kept\nx", "indent kept\nx"},
      {"", ""},
      {" \n \n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(squeeze_blank_lines(in), out) << in;
}

// Inside a paragraph a tab element becomes a tab and a break element a line break; each further
// paragraph starts a new line. The last paragraph of the first case holds only a tab and leaves no
// trace in the result.
TEST(ParagraphText, BreaksTabsCellsAndBrokenXml) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<w:body><w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p><w:p><w:tab/></w:p></w:body>",
       "a\tb\nc"},
      // A paragraph written as an empty element gives no line; text outside w:t is not read.
      {"<w:body><w:p/><w:p><w:r><w:t>x</w:t></w:r><w:r>y</w:r></w:p><w:p/></w:body>", "x"},
      // An XML error keeps what came before it.
      {"<w:body><w:p><w:r><w:t>kept</w:t></w:r></w:p><w:p><w:r><w:t>lost</w:p>", "kept\nlost"},
      {"<a:txBody><a:p><a:r><a:t>one</a:t></a:r></a:p><a:p><a:r><a:t>two</a:t></a:r></a:p></a:txBody>", "one\ntwo"},
  };
  // The element prefix is chosen from the start of the sample: "<a:" selects the presentation's
  // elements, and any other sample is read with the "w:" of Word.
  for (const auto& [xml, text] : cases)
    EXPECT_EQ(paragraph_text(xml, xml.starts_with("<a:") ? "a:" : "w:"), text) << xml;
}

// The order is by number, not by text, so 10 follows 2. Two names with the same number both stay,
// as "slide+2" and "slide02" show. 4294967295 is the largest value of a 32-bit number and is kept,
// while 4294967296 does not fit and is dropped, like names with no digits, with letters, or with a
// further ".rels".
TEST(SlideEntries, NumberedSlidePartsOnly) {
  auto slides = slide_entries({"ppt/slides/slide10.xml", "ppt/slides/slide+2.xml", "ppt/slides/slide02.xml",
                               "ppt/slides/slide.xml", "ppt/slides/slide4294967296.xml", "ppt/slides/slide3.xml.rels",
                               "ppt/slides/slideX.xml", "ppt/slides/slide4294967295.xml", "ppt/slides/slide1.xml"});
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& slide : slides) got.emplace_back(slide.number, slide.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "ppt/slides/slide1.xml"},
                                                                     {2, "ppt/slides/slide+2.xml"},
                                                                     {2, "ppt/slides/slide02.xml"},
                                                                     {10, "ppt/slides/slide10.xml"},
                                                                     {4294967295u, "ppt/slides/slide4294967295.xml"}}));
}

}  // namespace
}  // namespace velmo::office

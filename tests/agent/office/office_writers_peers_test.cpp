// The documents the writers make, read back by the programs people open them with: python-docx,
// openpyxl, LibreOffice, xmllint and python's zipfile.
#include "agent/office/docx_writer.hpp"
#include "agent/office/package.hpp"
#include "agent/office/xlsx_writer.hpp"
#include "runtime/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace velmo::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::run_program;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Each test turns text into parts, packs them into an archive on disk and lets another program
// open that file; the expectations are about what that program reports, not about the XML. The
// helpers use EXPECT because ASSERT cannot be used in a function that returns a value.
class OfficeWritersPeers : public ::testing::Test {
 protected:
  // The archive of `parts`, written to `name` in the test's folder.
  fs::path pack(const std::string& name, const PackageParts& parts) {
    Result<std::string> bytes = write_office_file(parts);
    // The streamed error() is evaluated only when the check fails, so it is never asked of a
    // successful result. After a failure the helper goes on with an empty file, and the reading
    // program has nothing to accept.
    EXPECT_TRUE(bytes) << bytes.error();
    write_file(dir / name, bytes.value_or(""));
    return dir / name;
  }
  fs::path docx(const std::string& name, const std::string& text) { return pack(name, build_docx(text)); }
  fs::path xlsx(const std::string& name, const std::string& text) {
    // Unlike build_docx, this step can fail by itself. An empty list of parts then goes to pack,
    // so the test has already been marked as failed by the time anything reads the file.
    Result<PackageParts> parts = build_xlsx(text);
    EXPECT_TRUE(parts) << parts.error();
    return pack(name, parts.value_or(PackageParts{}));
  }

  json read_back(const std::string& kind, const fs::path& file) {
    std::string out = run_program(
        {"/usr/bin/python3", (velmo::testing::source_dir() / "tests/agent/office/read_back_written.py").string(), kind,
         file.string()});
    // With exceptions turned off, output that is not JSON gives a discarded value here instead of
    // a parse exception.
    return json::parse(out, nullptr, false);
  }

  // LibreOffice's conversion of `file` to `extension` (a PDF, or a UTF-8 CSV of the first sheet), with
  // a profile of the test's own.
  std::string convert(const fs::path& file, const std::string& extension) {
    // A folder for each extension keeps results away from their sources: names0.xlsx becomes
    // converted-csv/names0.csv. Tests that open the converted file themselves rely on this layout.
    fs::path out = dir / ("converted-" + extension);
    // A CSV needs export options besides its name; any other extension is passed on as the filter
    // unchanged.
    std::string filter = extension == "csv" ? "csv:Text - txt - csv (StarCalc):44,34,76" : extension;
    // A soffice that shares a profile with a running one hands its work over to it, so the profile
    // lies in the test's own folder.
    run_program({"soffice", "-env:UserInstallation=file://" + (dir / "lo-profile").string(), "--headless",
                 "--norestore", "--convert-to", filter, "--outdir", out.string(), file.string()});
    fs::path converted = out / file.filename().replace_extension(extension);
    // The output of soffice is not looked at; the presence of the converted file is what shows
    // that the conversion happened.
    EXPECT_TRUE(fs::exists(converted)) << converted;
    return read_file(converted);
  }

  // GoogleTest makes a new fixture object for each test, so file names need to be unique only
  // within one test.
  TempDir dir;
};

// Writes each package twice and compares the bytes, then has python list the entries and xmllint
// parse every part. Equal bytes for equal parts mean that no clock or random value gets into the
// archive.
TEST_F(OfficeWritersPeers, ArchivesAreStableAndWellFormed) {
  const std::string markdown = "# Отчёт\n\nИтог: **важно**\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\nx < y & z\n```\n";
  const std::string table = "# Продажи\n| Имя | Сумма |\n|---|---|\n| a | 1 |\n## Итоги\n=SUM(Продажи!B2:B2)\n";
  PackageParts docx_parts = build_docx(markdown);
  Result<PackageParts> xlsx_parts = build_xlsx(table);
  ASSERT_TRUE(xlsx_parts);
  for (const PackageParts& parts : {docx_parts, *xlsx_parts}) {
    Result<std::string> first = write_office_file(parts);
    Result<std::string> second = write_office_file(parts);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);

    write_file(dir / "package.zip", *first);
    json entries = read_back("zip", dir / "package.zip");
    // This must stop the test on a mismatch, since the loop below indexes both lists with the same
    // i. That shared index also checks the order of the entries.
    ASSERT_EQ(entries.size(), parts.size());
    std::vector<std::string> files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(entries[i]["name"], parts[i].name);
      // 8 is the ZIP method number for deflate, so no part may be merely stored.
      EXPECT_EQ(entries[i]["compress_type"], 8) << parts[i].name;
      // The first day of 1980 is the earliest date a ZIP entry can hold. A fixed date and an empty
      // extra field are part of what keeps the bytes stable.
      EXPECT_EQ(entries[i]["date_time"], json::array({1980, 1, 1, 0, 0, 0})) << parts[i].name;
      EXPECT_EQ(entries[i]["extra"], "") << parts[i].name;
      EXPECT_EQ(entries[i]["content"], parts[i].content) << parts[i].name;
      files.push_back((dir / ("part" + std::to_string(i) + ".xml")).string());
      write_file(files.back(), parts[i].content);
    }
    // One run checks all parts of this package; --noout parses them without printing the tree. The
    // second package reuses the names part0.xml and so on, but its argument list is built anew and
    // names only files just written.
    std::vector<std::string> argv{"xmllint", "--noout"};
    argv.insert(argv.end(), files.begin(), files.end());
    run_program(argv);
  }
}

struct ReadRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  std::optional<std::string> font = std::nullopt;
};

// Builds the same JSON that the reading script reports for runs, so whole lists can be compared at
// once. A run without a font of its own has null there, not an empty string.
json read_runs(std::vector<ReadRun> list) {
  json out = json::array();
  for (const ReadRun& r : list)
    out.push_back(
        {{"text", r.text}, {"bold", r.bold}, {"italic", r.italic}, {"font", r.font ? json(*r.font) : json()}});
  return out;
}

// All cases go into one document and are matched to its paragraphs by position, so each line must
// give exactly one paragraph.
TEST_F(OfficeWritersPeers, WordReadsRunsAndStyles) {
  struct Case {
    std::string line;
    std::string style;
    json runs;
    std::optional<int> left = std::nullopt;
  };
  // Markers without a partner stay as text: "a ** b" loses nothing, though it is split into two
  // runs. Inside backquotes the stars are plain characters. Headings deeper than three levels use
  // the third, and "#T" without a space is no heading, just as "1.5" is no list item. Two more
  // spaces before a bullet add 400 to the left indent: 500, 900, 1300.
  const Case cases[] = {
      {"Итог: **важно** и *тонко*", "Normal",
       read_runs({{"Итог: "}, {"важно", true}, {" и "}, {"тонко", false, true}})},
      {"**жирный _и курсив_**", "Normal", read_runs({{"жирный ", true}, {"и курсив", true, true}})},
      {"a ** b", "Normal", read_runs({{"a **"}, {" b"}})},
      {"snake_case_name", "Normal", read_runs({{"snake"}, {"case", false, true}, {"name"}})},
      {"`x*y*z`", "Normal", read_runs({{"x*y*z", false, false, "Consolas"}})},
      {"#### T", "Heading 3", read_runs({{"T"}})},
      {"###### T", "Heading 3", read_runs({{"T"}})},
      {"#T", "Normal", read_runs({{"#T"}})},
      {"- a", "Normal", read_runs({{"•\t"}, {"a"}}), 500},
      {"  - b", "Normal", read_runs({{"•\t"}, {"b"}}), 900},
      {"    - c", "Normal", read_runs({{"•\t"}, {"c"}}), 1300},
      {"1. один", "Normal", read_runs({{"1.\t"}, {"один"}}), 500},
      {"1.5 литра", "Normal", read_runs({{"1.5 литра"}})},
      {"> q", "Quote", read_runs({{"q"}})},
      {">q", "Quote", read_runs({{"q"}})},
      {"tab\there\r", "Normal", read_runs({{"tab\there"}})},
  };
  std::string text;
  // Two empty lines between the lines add nothing.
  for (const Case& c : cases) text += c.line + "\n\n\n";
  json document = read_back("docx", docx("lines.docx", text));
  // A line that gave two paragraphs or none would shift all later ones, so the count is settled
  // before any of them is compared.
  ASSERT_EQ(document["paragraphs"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json& p = document["paragraphs"][i];
    EXPECT_EQ(p["style"], c.style) << c.line;
    EXPECT_EQ(p["runs"], c.runs) << c.line;
    // Lines outside lists must have no indent of their own, which is null and not zero; list lines
    // hang by 300 at every depth.
    EXPECT_EQ(p["left"], c.left ? json(*c.left) : json()) << c.line;
    EXPECT_EQ(p["hanging"], c.left ? json(300) : json()) << c.line;
  }
  // Paragraph 5 is the "#### T" case. The style's id has no space although its name does, and both
  // are checked.
  EXPECT_EQ(document["paragraphs"][5]["style_id"], "Heading3");
}

TEST_F(OfficeWritersPeers, WordReadsCodeAndTables) {
  json document = read_back("docx", docx("blocks.docx",
                                         "```sh\n  if [ a < b ] && c\n\n    x\n```\n"
                                         "| a | b |\n|---|---|\n| 1 |\n"));
  // Every line between the fences is a paragraph of its own with its leading spaces kept; the
  // empty line is one too, but without runs. The fences and the "sh" label give none, and the
  // table's text is not among these paragraphs, so the whole list can be compared.
  json code = json::array();
  for (const char* line : {"  if [ a < b ] && c", "", "    x"})
    code.push_back({{"style", "Code"},
                    {"style_id", "Code"},
                    {"left", nullptr},
                    {"hanging", nullptr},
                    {"runs", *line ? read_runs({{line}}) : json::array()}});
  EXPECT_EQ(document["paragraphs"], code);
  ASSERT_EQ(document["tables"].size(), 1u);
  const json& table = document["tables"][0];
  EXPECT_EQ(table["columns"], 2);
  // The row of dashes is not a row of the table. It marks the row above as the header, which is
  // shaded and bold; body cells have no fill.
  ASSERT_EQ(table["rows"].size(), 2u);
  EXPECT_EQ(table["rows"][0][0]["fill"], "F2F2F2");
  EXPECT_EQ(table["rows"][0][1]["paragraphs"][0]["runs"], read_runs({{"b", true}}));
  EXPECT_EQ(table["rows"][1][0]["fill"], nullptr);
  EXPECT_EQ(table["rows"][1][0]["paragraphs"][0]["runs"], read_runs({{"1"}}));
  // The line "| 1 |" has one cell fewer than the header, so the row is filled up with an empty
  // cell.
  EXPECT_EQ(table["rows"][1][1]["paragraphs"][0]["runs"], json::array());
}

TEST_F(OfficeWritersPeers, LibreOfficeShowsTheDocumentsWords) {
  fs::path file = docx("letter.docx",
                       "# Письмо\n\nДобрый **день**, коллеги.\n\n- первый пункт\n\n| Имя | Итог |\n|---|---|\n"
                       "| Анна | 42 |\n");
  std::string pdf = convert(file, "pdf");
  ASSERT_FALSE(pdf.empty());
  // The path is the one convert builds for a PDF. The -layout option keeps words of one line
  // together, which the two-word search "первый пункт" depends on.
  std::string words = run_program({"pdftotext", "-layout", (dir / "converted-pdf/letter.pdf").string(), "-"});
  for (const char* word : {"Письмо", "Добрый", "день", "коллеги", "первый пункт", "Анна", "42"})
    EXPECT_NE(words.find(word), std::string::npos) << word << " in " << words;
}

// The types are openpyxl's: "s" for text, "n" for a number, "f" for a formula.
json read_cell(const std::string& ref, json value, const std::string& type, bool bold = false) {
  return {{"ref", ref}, {"value", std::move(value)}, {"type", type}, {"bold", bold}};
}

TEST_F(OfficeWritersPeers, ExcelReadsCellsSheetsAndWidths) {
  // The separator is chosen line by line: with a tab in the line its commas are plain text, so
  // "x,y", tab, "z" gives two cells. Quotes protect the comma in "c, d", and a semicolon separates
  // nothing.
  std::string text =
      "# Продажи\n"
      "| Имя | 2024 |\n|---|---|\n| a | 42 |\n"
      "-3,5\t1 234 567\t12,5%\n"
      "007\t12 34\t1,234.5\t+7\t2024-01-05\n"
      "=SUM(B3:C3),=\n"
      "a,b,\"c, d\"\n"
      "1;5,2\n"
      "x,y\tz\n"
      ",x\n"
      "## " +
      std::string(40, 'L') + "\n" + "abc," + std::string(20, 'm') + "," + std::string(100, 'w') + "\n";
  json book = read_back("xlsx", xlsx("book.xlsx", text));
  ASSERT_EQ(book["sheets"].size(), 2u);
  const json& sales = book["sheets"][0];
  EXPECT_EQ(sales["title"], "Продажи");
  EXPECT_EQ(sales["freeze"], "A2");
  // A decimal comma, grouped thousands and a percent sign make numbers: "12,5%" is 0.125. Text
  // that would lose something as a number stays text, such as "007", "+7" or "12 34", whose group
  // is too short. The empty cell before "x" is not written, so row 9 begins at B9.
  json expected = json::array({
      read_cell("A1", "Имя", "s", true),
      read_cell("B1", "2024", "s", true),
      read_cell("A2", "a", "s"),
      read_cell("B2", 42, "n"),
      read_cell("A3", -3.5, "n"),
      read_cell("B3", 1234567, "n"),
      read_cell("C3", 0.125, "n"),
      read_cell("A4", "007", "s"),
      read_cell("B4", "12 34", "s"),
      read_cell("C4", "1,234.5", "s"),
      read_cell("D4", "+7", "s"),
      read_cell("E4", "2024-01-05", "s"),
      read_cell("A5", "=SUM(B3:C3)", "f"),
      read_cell("B5", "=", "s"),
      read_cell("A6", "a", "s"),
      read_cell("B6", "b", "s"),
      read_cell("C6", "c, d", "s"),
      read_cell("A7", "1;5", "s"),
      read_cell("B7", 2, "n"),
      read_cell("A8", "x,y", "s"),
      read_cell("B8", "z", "s"),
      read_cell("B9", "x", "s"),
  });
  EXPECT_EQ(sales["cells"], expected);
  const json& second = book["sheets"][1];
  // Excel allows 31 characters in a sheet name, so the forty letters are cut.
  EXPECT_EQ(second["title"], std::string(31, 'L'));
  EXPECT_EQ(second["freeze"], nullptr);
  // Widths follow the text between two bounds: 3 characters get the least, 8; 20 get 22; 100 get
  // the most, 60.
  EXPECT_EQ(second["widths"], (json{{"A", 8.0}, {"B", 22.0}, {"C", 60.0}}));

  // Without the row of dashes the first row is ordinary data: nothing is frozen, and 2024 is a
  // number instead of a bold text.
  json plain = read_back("xlsx", xlsx("plain.xlsx", "| Имя | 2024 |\n| a | 42 |\n"));
  EXPECT_EQ(plain["sheets"][0]["freeze"], nullptr);
  EXPECT_EQ(plain["sheets"][0]["cells"][1], read_cell("B1", 2024, "n"));

  // A workbook needs at least one sheet, so empty input still gives one, without cells.
  json empty = read_back("xlsx", xlsx("empty.xlsx", ""));
  EXPECT_EQ(
      empty["sheets"],
      json::array({{{"title", "Лист1"}, {"freeze", nullptr}, {"cells", json::array()}, {"widths", json::object()}}}));
}

TEST_F(OfficeWritersPeers, LibreOfficeComputesFormulas) {
  std::string csv = convert(xlsx("sum.xlsx", "a,b,sum\n2,3,=A2+B2\n"), "csv");
  // Trailing line ends are cut before comparing. If there is nothing else, find_last_not_of gives
  // npos, adding 1 wraps to 0, and the result is an empty string.
  EXPECT_EQ(csv.substr(0, csv.find_last_not_of("\r\n") + 1), "a,b,sum\n2,3,5");
}

// Excel compares sheet names without regard to case, so "итоги" cannot stand beside "Итоги" and
// gets the name for its position, "Лист2". In the second case that name is itself taken, so the
// next number is used.
TEST_F(OfficeWritersPeers, SheetNamesProgramsAccept) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"# Итоги\n1\n# итоги\n2\n", {"Итоги", "Лист2"}},
      {"# Лист2\n1\n# Лист2\n2\n", {"Лист2", "Лист3"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fs::path file = xlsx("names" + std::to_string(i) + ".xlsx", cases[i].first);
    json book = read_back("xlsx", file);
    std::vector<std::string> titles;
    for (const json& sheet : book["sheets"]) titles.push_back(sheet["title"]);
    EXPECT_EQ(titles, cases[i].second);
    std::string csv = convert(file, "csv");
    // The CSV holds the first sheet, whose only cell is 1; this shows that LibreOffice opened the
    // workbook too.
    EXPECT_EQ(csv.substr(0, 1), "1") << csv;
  }
}

}  // namespace
}  // namespace velmo::office

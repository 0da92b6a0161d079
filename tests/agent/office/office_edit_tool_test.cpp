// The Edit tool on Word documents and workbooks in a project folder: what it refuses, what it
// writes, and how the written files read back in python-docx, openpyxl and LibreOffice.
#include "agent/tools/edit_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/office/edit_support.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/file_tool_project.hpp"
#include "agent/tools/tool_result.hpp"

namespace velmo::tools {
namespace {

using nlohmann::json;
using office::testing::run_program;

// Built from the source directory, so the tests do not depend on the folder they are started from.
// The script both makes the Word fixture and lists its runs.
std::string docx_script() {
  return (velmo::testing::source_dir() / "tests/agent/office/docx_edit_fixtures.py").string();
}

// The paragraphs' runs as python-docx reads them: [[[text, bold], ...], ...].
json word_runs(const std::filesystem::path& file) {
  // Exceptions are turned off in the parser: output that is not JSON gives a discarded value,
  // which fails the caller's is_array() check instead of throwing.
  return json::parse(run_program({"/usr/bin/python3", docx_script(), "runs", file.string()}), nullptr, false);
}

// The document converted by LibreOffice (a profile of its own) to PDF, as pdftotext reads it.
std::string pdf_text_of(const std::filesystem::path& file) {
  // A fresh folder for each call holds the profile, the copy and the output, so the conversion
  // does not meet the lock of another LibreOffice that is running.
  velmo::testing::TempDir dir;
  // The fixed name of the copy settles the name of the result: LibreOffice keeps the stem, giving
  // document.pdf for any input file.
  std::filesystem::copy_file(file, dir / "document.docx");
  run_program({"/usr/bin/soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
               "--norestore", "--convert-to", "pdf", "--outdir", (dir / "out").string(),
               (dir / "document.docx").string()});
  // The final "-" sends the text to standard output, from where run_program hands it back.
  return run_program({"/usr/bin/pdftotext", "-layout", (dir / "out/document.pdf").string(), "-"});
}

// Gives every test a project folder with a newly made report.docx. All calls through edit() within
// a test share the same stamps, so a read() before an edit counts for it, and an edit that
// succeeds counts for the next one.
class OfficeEditToolPeers : public testing::FileToolProject {
 protected:
  // The base goes first, since the report is written into the project it prepares.
  void SetUp() override {
    FileToolProject::SetUp();
    run_program({"/usr/bin/python3", docx_script(), "make", path("report.docx")});
  }

  ToolOutput edit(const json& input) { return edit_tool_call(input, files, stamps, &note); }
};

TEST_F(OfficeEditToolPeers, AWordEditIsWrittenWithTheTextsDiffAndReadsBack) {
  // Records the stamp the tool asks for; without this call the edit is refused, as the next test
  // shows.
  read("report.docx");
  const std::string before = velmo::testing::read_file(root / "report.docx");
  ToolOutput output = edit({{"file_path", "report.docx"}, {"old_string", "Итого: 100"}, {"new_string", "Всего: 120"}});
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_TRUE(output.text.starts_with("Изменён файл " + path("report.docx") + "\n")) << output.text;
  EXPECT_EQ(output.meta["undo"], nullptr);
  EXPECT_EQ(output.meta["created"], false);
  // The diff is made of the document's text, not its XML: the whole paragraph appears as one
  // removed and one added line, though only its first words change.
  std::string diff = output.meta["diff"];
  EXPECT_NE(diff.find("-Итого: 100 руб.\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+Всего: 120 руб.\n"), std::string::npos) << diff;

  // Every entry but the body is copied as stored.
  EXPECT_EQ(office::testing::compare_rebuilt(before, velmo::testing::read_file(root / "report.docx"),
                                             {"word/document.xml"}, {}),
            "ok");
  json runs = word_runs(root / "report.docx");
  // Fatal, because runs[1] and runs[4] are read below; it also stops on output that did not parse.
  ASSERT_TRUE(runs.is_array() && runs.size() == 5u) << runs;
  // The new text sits entirely in the bold run and the next run keeps only " руб.". A null means
  // the run does not set bold itself, which differs from false.
  EXPECT_EQ(runs[1], json::parse(R"([["Всего: 120", true], [" руб.", null]])"));
  EXPECT_EQ(runs[4], json::parse(R"([["R&D: Итого по отделу", null]])"));
  EXPECT_NE(pdf_text_of(root / "report.docx").find("Всего: 120 руб."), std::string::npos);

  // The new stamp is recorded: the next edit needs no new Read.
  output = edit({{"file_path", "report.docx"}, {"old_string", "R&D"}, {"new_string", "Отдел <R&D>"}});
  // The "<" and "&" of the new text must be escaped in the XML; the next check sees them come back
  // as plain characters.
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(word_runs(root / "report.docx")[4], json::parse(R"([["Отдел <R&D>: Итого по отделу", null]])"));
}

TEST_F(OfficeEditToolPeers, ARefusedEditLeavesTheFileAndItsStamp) {
  const std::string report = path("report.docx");
  const std::string before = velmo::testing::read_file(report);
  // Made before any read() on purpose. The arguments would be valid otherwise, so only the
  // read-before-write rule can refuse it.
  ToolOutput unread = edit({{"file_path", "report.docx"}, {"old_string", "Итого: 100"}, {"new_string", "x"}});
  EXPECT_TRUE(unread.is_error);
  EXPECT_EQ(unread.text, "сначала прочитайте " + report + " инструментом Read — менять файл, не видя его, нельзя");

  // From here on that rule is met, and each refusal below comes from the check its case names.
  read("report.docx");
  struct Case {
    const char* what;
    json input;
    std::string message;
  } cases[] = {
      {"cells on a Word document",
       {{"file_path", "report.docx"}, {"cells", {{"B2", 5}}}},
       "cells — только для книг Excel (.xlsx); в Word — old_string и new_string"},
      {"equal strings",
       {{"file_path", "report.docx"}, {"old_string", "A"}, {"new_string", "A"}},
       "old_string и new_string совпадают — менять нечего"},
      {"no old_string", {{"file_path", "report.docx"}, {"new_string", "A"}}, "не задано поле «old_string»"},
      {"twice in the document",
       {{"file_path", "report.docx"}, {"old_string", "Итого"}, {"new_string", "Всего"}},
       "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
      {"across table cells",
       {{"file_path", "report.docx"}, {"old_string", "A | B"}, {"new_string", "C"}},
       "old_string не найден: он захватывает несколько абзацев или ячеек таблицы — меняйте текст по одному абзацу "
       "(ячейке)"},
  };
  // The bytes are compared after every case, so a write by a refused edit is reported under the
  // case that made it. "Итого" counts as two because it stands in the sum line and again in "R&D:
  // Итого по отделу".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolOutput output = edit(c.input);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text, c.message);
    EXPECT_EQ(velmo::testing::read_file(report), before);
  }
  // The stamp is the Read's still: a Write would pass the read-before-write rule.
  auto unchanged = check_read_before_write(stamps, files, root / "report.docx");
  EXPECT_TRUE(unchanged) << unchanged.error();
}

TEST_F(OfficeEditToolPeers, CellsInAMacroWorkbookKeepItsMacros) {
  office::testing::Parts parts = office::testing::workbook_parts(
      {.sheets = {{"Лист1", office::testing::worksheet(R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                                                       R"(<row r="2"><c r="B2"><v>2</v></c></row></sheetData>)")}}});
  // Not a real VBA project: the test needs only bytes it can recognise afterwards. They are all
  // ASCII because zip_parts passes part contents to python as JSON text.
  parts.push_back({"xl/vbaProject.bin", "VBA project \x01\x02 kept as stored"});
  const std::string before = office::testing::zip_parts(parts);
  velmo::testing::write_file(root / "table.xlsm", before);
  read("table.xlsm");
  ToolOutput output = edit({{"file_path", "table.xlsm"}, {"cells", {{"B2", 5}}}});
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_TRUE(output.text.starts_with("Изменён файл " + path("table.xlsm"))) << output.text;
  const std::string after = velmo::testing::read_file(root / "table.xlsm");
  // Only the sheet and xl/workbook.xml may be rewritten; every other entry, the macro part among
  // them, has to match the original package.
  EXPECT_EQ(office::testing::compare_rebuilt(before, after, {"xl/worksheets/sheet1.xml", "xl/workbook.xml"}, {}), "ok");
  // Compared with the number 5, so a cell stored as the text "5" would not pass.
  EXPECT_EQ(office::testing::openpyxl_values(after)["Лист1"]["B2"], 5);
}

}  // namespace
}  // namespace velmo::tools

// Write of Word and Excel files: the document built from the model's text, read back by
// python-docx, openpyxl and LibreOffice.
#include "agent/tools/write_tool.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/tool_result.hpp"
#include "file_tool_project.hpp"
#include "runtime/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace velmo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::run_program;
using velmo::testing::write_file;

// Every write() in a test goes through the same files, stamps and undo note of the fixture. A
// second write of one name therefore meets the stamp that the first one left.
class WriteDocumentPeers : public velmo::tools::testing::FileToolProject {
 protected:
  ToolOutput write(const std::string& name, const std::string& content) {
    return write_tool_call({{"file_path", name}, {"content", content}}, files, stamps, &note);
  }
  // What python-docx or openpyxl finds in the file, as one JSON value.
  json python(const std::string& name, const std::string& script) {
    // The script gets the file's path as sys.argv[1] and must print exactly one JSON value, since
    // json::parse throws on anything else.
    return json::parse(run_program({"/usr/bin/python3", "-c", script, path(name)}));
  }
  json word_paragraphs(const std::string& name) {
    // Gives a [style name, text] pair for each paragraph. Bold is a property of runs and does not
    // show up here, so **важно** in the Markdown must come back as plain важно.
    return python(name,
                  "import sys, json, docx\n"
                  "d = docx.Document(sys.argv[1])\n"
                  "print(json.dumps([[p.style.name, p.text] for p in d.paragraphs]))\n");
  }
};

TEST_F(WriteDocumentPeers, WordFromMarkdown) {
  const std::string markdown = "# Отчёт\n\nИтог: **важно**\n\n- пункт\n";
  ToolOutput output = write("report.docx", markdown);
  ASSERT_FALSE(output.is_error) << output.text;
  // The excerpt shows the Markdown as it was given, with its ** marks, and not text read back from
  // the document.
  EXPECT_EQ(output.text, fmt::format("Создан файл {}\n     1\t# Отчёт\n     2\t\n     3\tИтог: **важно**\n     4\t\n"
                                     "     5\t- пункт\n",
                                     path("report.docx")));
  // The whole undo value is null for a Word file, even a new one. A new text file in the project
  // gets an undo object whose "before" is null.
  EXPECT_EQ(output.meta["undo"], nullptr);
  EXPECT_EQ(output.meta["created"], true);
  // Five lines of Markdown become three paragraphs: blank lines only separate blocks. The list
  // item is a Normal paragraph whose text begins with a bullet and a tab, not one with a list
  // style.
  EXPECT_EQ(word_paragraphs("report.docx"),
            json::parse(R"([["Heading 1", "Отчёт"], ["Normal", "Итог: важно"], ["Normal", "•\tпункт"]])"));
  // The document is written again without a Read: the first write left its stamp.
  ToolOutput again = write("report.docx", "# Отчёт\n\nИтог: **иной**\n");
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_TRUE(again.text.starts_with(fmt::format("Изменён файл {}\n", path("report.docx")))) << again.text;
  EXPECT_EQ(again.meta["undo"], nullptr);
  // The diff runs from the document's text as it was to the new Markdown.
  std::string diff = again.meta["diff"];
  EXPECT_NE(diff.find("-Итог: важно"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+Итог: **иной**"), std::string::npos) << diff;
  EXPECT_EQ(word_paragraphs("report.docx"), json::parse(R"([["Heading 1", "Отчёт"], ["Normal", "Итог: иной"]])"));

  ToolOutput empty = write("empty.docx", "");
  ASSERT_FALSE(empty.is_error) << empty.text;
  // Empty content must still give a document that python-docx can open, with no paragraphs in it.
  EXPECT_EQ(word_paragraphs("empty.docx"), json::array());
}

TEST_F(WriteDocumentPeers, ExistingDocumentOnlyAfterARead) {
  // The file is created under separate stamps, so it exists on disk while the fixture's stamps
  // know nothing of it. Had write() made it, the next write would have been let through.
  FileStamps elsewhere;
  ASSERT_FALSE(write_tool_call({{"file_path", "old.docx"}, {"content", "старый текст"}}, files, elsewhere).is_error);
  std::string before = read_file(root / "old.docx");
  ToolOutput refused = write("old.docx", "новый текст");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, fmt::format("сначала прочитайте {} инструментом Read — менять файл, не видя его, нельзя",
                                      path("old.docx")));
  // Whole files are compared, byte for byte: a refused write must not even save the same document
  // again.
  EXPECT_EQ(read_file(root / "old.docx"), before);

  // Read leaves its stamp in the fixture's stamps, and the same write that was refused above now
  // passes.
  read("old.docx");
  ToolOutput written = write("old.docx", "новый текст");
  ASSERT_FALSE(written.is_error) << written.text;
  EXPECT_EQ(written.text, fmt::format("Изменён файл {}\n     1\tновый текст\n", path("old.docx")));
  // Neither the old nor the new text ends in a line break, so both sides of the diff carry the "No
  // newline" line.
  EXPECT_EQ(written.meta["diff"],
            fmt::format("--- {0}\n+++ {0}\n@@ -1 +1 @@\n-старый текст\n\\ No newline at end of file\n+новый "
                        "текст\n\\ No newline at end of file",
                        path("old.docx")));
  EXPECT_EQ(word_paragraphs("old.docx"), json::parse(R"([["Normal", "новый текст"]])"));
}

TEST_F(WriteDocumentPeers, MacroWorkbookFromCsv) {
  // The last row starts with a comma, which leaves A4 empty and puts the formula in B4.
  ToolOutput output = write("table.xlsm", "Имя,Сумма\nАнна,2\nБорис,3\n,=SUM(B2:B3)\n");
  ASSERT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(output.meta["undo"], nullptr);
  // The workbook's content type is what marks the package as macro-enabled, so it is read straight
  // from the zip. json.dumps turns the XML into one JSON string that python() can parse.
  json types = python("table.xlsm",
                      "import sys, json, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "print(json.dumps(z.read('[Content_Types].xml').decode()))\n");
  EXPECT_NE(types.get<std::string>().find("<Override PartName=\"/xl/workbook.xml\" "
                                          "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/>"),
            std::string::npos);
  // openpyxl returns formulas as written, not their results. Sums must be numbers (2, not "2"),
  // and the empty cell comes back as null.
  EXPECT_EQ(python("table.xlsm",
                   "import sys, json, openpyxl\n"
                   "ws = openpyxl.load_workbook(sys.argv[1], keep_vba=True).active\n"
                   "print(json.dumps([[c.value for c in row] for row in ws.iter_rows()]))\n"),
            json::parse(R"j([["Имя", "Сумма"], ["Анна", 2], ["Борис", 3], [null, "=SUM(B2:B3)"]])j"));
  // LibreOffice calculates the formula, which openpyxl does not: 2 + 3 gives the 5 in the last
  // row. A profile folder inside the test's own directory keeps the run apart from the user's
  // profile.
  fs::path out = dir / "csv";
  run_program({"soffice", "-env:UserInstallation=file://" + (dir / "lo-profile").string(), "--headless", "--norestore",
            "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", out.string(), path("table.xlsm")});
  EXPECT_EQ(read_file(out / "table.csv"), "Имя,Сумма\nАнна,2\nБорис,3\n,5\n");
}

TEST_F(WriteDocumentPeers, TooWideSheetWritesNothing) {
  // 16384 commas separate 16385 fields, one column more than a sheet can hold.
  ToolOutput output = write("wide.xlsx", std::string(16'384, ','));
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "в листе Excel не больше 16384 столбцов и 1048576 строк");
  EXPECT_FALSE(fs::exists(root / "wide.xlsx"));
  // A failed write must leave no stamp either, just as it leaves no file.
  EXPECT_FALSE(stamps.find(root / "wide.xlsx").has_value());
}

}  // namespace
}  // namespace velmo::tools

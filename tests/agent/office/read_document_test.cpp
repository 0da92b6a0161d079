// Documents through the Read tool: numbered lines of their text with the kind in the meta, a
// stamp for the kinds that Write and Edit can change, the reader's failure as the error.
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_result.hpp"

#include "agent/tools/file_tool_project.hpp"
#include "office_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo::tools {
namespace {

// Ties the steps of a test together: copy places a fixture under the project root, read_call runs
// the Read tool on it, and stamp_passes then asks whether the stamps left by that read would let a
// change through. The same stamps object serves both calls, so the order matters.
class ReadDocumentPeers : public testing::FileToolProject {
 protected:
  void copy(const std::string& fixture, const std::string& name) {
    std::filesystem::copy_file(office::testing::fixture_dir() / fixture, root / name);
  }
  ToolOutput read_call(const std::string& name) {
    return read_tool_call({{"file_path", name}}, ReadContext{files, stamps, false, dir / "att"}, {});
  }
  bool stamp_passes(const std::string& name) { return check_read_before_write(stamps, files, root / name).has_value(); }
};

TEST_F(ReadDocumentPeers, ReportAsNumberedLinesWithItsStamp) {
  copy("report.docx", "report.docx");
  ToolOutput output = read_call("report.docx");
  ASSERT_FALSE(output.is_error) << output.text;
  // The line number is right-aligned to six columns and followed by a tab.
  EXPECT_EQ(output.text, "     1\tQuarterly report\n     2\tRevenue grew by 12 percent.\n     3\tCosts stayed flat.\n");
  EXPECT_EQ(output.meta["document"], "docx");
  EXPECT_EQ(output.meta["lines"], 3);
  EXPECT_TRUE(stamp_passes("report.docx"));
}

TEST_F(ReadDocumentPeers, PdfTextWithoutAStampAndABrokenWorkbooksFailure) {
  copy("writer.pdf", "notes.pdf");
  ToolOutput pdf = read_call("notes.pdf");
  ASSERT_FALSE(pdf.is_error) << pdf.text;
  // The leading tab pins the text to the start of a numbered line.
  EXPECT_NE(pdf.text.find("\tField notes\n"), std::string::npos) << pdf.text;
  EXPECT_EQ(pdf.meta["document"], "pdf");
  EXPECT_FALSE(stamp_passes("notes.pdf"));

  std::string workbook = office::testing::fixture("budget.xlsx");
  // A ZIP's directory sits at its end, so the first half cannot be opened as an archive. The
  // temporary stream closes at the end of this statement, which flushes the file before the read.
  std::ofstream(root / "broken.xlsx", std::ios::binary) << workbook.substr(0, workbook.size() / 2);
  ToolOutput broken = read_call("broken.xlsx");
  EXPECT_TRUE(broken.is_error);
  EXPECT_EQ(broken.text, (root / "broken.xlsx").string() + ": файл повреждён или это не документ Office");
  EXPECT_FALSE(stamp_passes("broken.xlsx"));
}

}  // namespace
}  // namespace velmo::tools

// The PDF child's containment: stand-in children that crash, hang or refuse, and the real child
// (this executable started again with --pdf-text) on bytes that only look like a PDF.
#include "agent/office/pdf_text.hpp"

#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>

namespace velmo::office {
namespace {

using namespace std::chrono_literals;

TEST(PdfExtractor, ACrashAHangAndARefusalAreContainedAndLeaveNoProcess) {
  std::signal(SIGPIPE, SIG_IGN);  // the stand-ins may not read their input
  velmo::testing::TempDir dir;
  struct Case {
    std::string script;  // $0 is a file for the stand-in's pid, which leads its group
    std::chrono::milliseconds limit;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"echo $$ > \"$0\"; sleep 600 & kill -SEGV $$", 30s, "PDF не разобрался"},
      {"echo $$ > \"$0\"; sleep 600 & exec sleep 600", 2s, "PDF не разобрался"},
      {"echo $$ > \"$0\"; cat > /dev/null; echo 'bad xref' >&2; exit 2", 30s, "PDF не читается: bad xref"},
      {"echo $$ > \"$0\"; cat; exit 1", 30s, "PDF не разобрался"},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::string pid_file = (dir / ("pid" + std::to_string(++number))).string();
    PdfExtractor stand_in{.command = {"/bin/sh", "-c", c.script, pid_file}, .time_limit = c.limit};
    auto text = extract_pdf_text("%PDF-1.4 stand-in", stand_in);
    ASSERT_FALSE(text) << c.script;
    EXPECT_EQ(text.error(), c.result) << c.script;
    pid_t group = 0;
    std::ifstream(pid_file) >> group;
    ASSERT_GT(group, 0) << c.script;
    EXPECT_TRUE(velmo::testing::wait_group_gone(group, 60s)) << c.script;
  }
}

TEST(PdfExtractor, TheRealChildReportsWhatTheLibraryRefuses) {
  auto text = extract_pdf_text("%PDF-1.4\nnot really\n", own_pdf_extractor());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("PDF не читается: ")) << text.error();
  EXPECT_GT(text.error().size(), std::string_view("PDF не читается: ").size());
}

}  // namespace
}  // namespace velmo::office

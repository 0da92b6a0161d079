// The PDF child's containment: stand-in children that crash, hang or refuse, and the real child
// (this executable started again with --pdf-text) on bytes that only look like a PDF; a stop
// during a document read or edit.
#include "agent/office/pdf_text.hpp"
#include "agent/tools/office_kind.hpp"
#include "agent/tools/project_files.hpp"
#include "runtime/task.hpp"

#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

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

// A stop during a document's read ends the call at once and kills the PDF child with its group.
TEST(DocumentStop, AStopEndsTheReadAndKillsThePdfChild) {
  std::signal(SIGPIPE, SIG_IGN);
  velmo::testing::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  PdfExtractor hanging{.command = {"/bin/sh", "-c", "echo $$ > \"$0\"; sleep 600 & exec sleep 600", pid_file},
                       .time_limit = std::chrono::hours(1)};
  std::stop_source stop;
  auto read = std::async(std::launch::async, [&] {
    return tools::read_document_text("notes.pdf", "%PDF-1.4 stand-in", stop.get_token(), hanging);
  });
  pid_t group = 0;
  for (auto give_up = std::chrono::steady_clock::now() + 60s; group <= 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
    std::ifstream(pid_file) >> group;
  }
  ASSERT_GT(group, 0);
  stop.request_stop();
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  std::optional<Result<std::string>> text = read.get();
  ASSERT_TRUE(text && !*text);
  EXPECT_EQ(text->error(), rt::Cancelled().what());
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, 60s));
}

// A job that cannot be stopped (an office edit) is left to end on its own: the wait ends at the stop.
TEST(DocumentStop, AStopLeavesAJobThatRunsOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto job = rt::spawn("stubborn", [released] {
    released.wait();
    return 7;
  });
  std::stop_source stop;
  stop.request_stop();
  Result<int> waited = tools::await_job(std::move(job), stop.get_token());
  EXPECT_EQ(waited, std::unexpected(std::string(rt::Cancelled().what())));
  release.set_value();
}

}  // namespace
}  // namespace velmo::office

// A second launch of the program while it runs: handed over through the single-instance lock,
// with its deep link, and ended at once. Run alone, so that its time is its own.
#include "desktop_gtk/app_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using velmo::testing::AppProcess;
using Clock = std::chrono::steady_clock;

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(20)});
  if (!run) return "cannot start: " + run.error();
  return run->out + run->err;
}

TEST(GtkSecondLaunch, SecondLaunchHandsItsDeepLinkToTheRunningInstanceAndEnds) {
  auto first = AppProcess::start({});
  ASSERT_TRUE(first);
  // Once the running instance has settled, the second launch's time is its own.
  ASSERT_TRUE(first->wait_for_report("rendered"));

  auto began = Clock::now();
  auto second = AppProcess::start({"velmo://open/chat/abc"});
  ASSERT_TRUE(second);
  auto ended = second->child().wait({}, std::chrono::seconds(10));
  auto took = Clock::now() - began;
  ASSERT_TRUE(ended.finished());
  EXPECT_TRUE(ended.success());
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                           << " ms";
  for (const auto& line : second->lines()) EXPECT_FALSE(line.contains("report")) << "the second launch ran on";

  // The running instance opens the link's route in its main page, once.
  auto opened = first->wait_for_report("ui-command");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("value"), (nlohmann::json{{"name", "open"}, {"path", "/chat/abc"}}));
  int commands = 0;
  for (const auto& line : first->lines()) commands += line.value("report", "") == "ui-command";
  EXPECT_EQ(commands, 1);

  // The desktop entry that lets the desktop hand such links to the program is in place.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  std::string mime = run_output({"gio", "mime", "x-scheme-handler/velmo"});
  EXPECT_NE(mime.find(".desktop"), std::string::npos) << mime;
}

} // namespace

// A second launch of the program while it runs: handed over through the single-instance lock,
// with its deep link, and ended without a window of its own. How long the hand-over takes is
// bench/second_launch_bench's figure.
#include "desktop_gtk/app_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using velmo::testing::AppProcess;

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(20)});
  if (!run) return "cannot start: " + run.error();
  return run->out + run->err;
}

TEST(GtkSecondLaunch, SecondLaunchHandsItsDeepLinkToTheRunningInstanceAndEnds) {
  auto first = AppProcess::start({});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_report("rendered"));

  auto second = AppProcess::start({"velmo://open/chat/abc"});
  ASSERT_TRUE(second);
  auto ended = second->child().wait({}, std::chrono::seconds(60));
  ASSERT_TRUE(ended.finished());
  EXPECT_TRUE(ended.success());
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

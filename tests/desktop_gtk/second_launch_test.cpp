// A second launch of the program while it runs: handed over through the single-instance lock,
// with its deep link, and ended at once. Run alone, so that its time is its own.
#include "desktop_gtk/app_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using velmo::testing::AppProcess;
using Clock = std::chrono::steady_clock;

bool is_event(const nlohmann::json& line, std::string_view name) { return line.value("event", "") == name; }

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
  for (const auto& line : second->lines()) EXPECT_FALSE(is_event(line, "started")) << "the second launch ran on";

  auto link = first->wait_for([](const nlohmann::json& l) { return is_event(l, "deep-link"); });
  ASSERT_TRUE(link);
  EXPECT_EQ(link->at("urls"), nlohmann::json::array({"velmo://open/chat/abc"}));
  // The handler and the event come from one job on the main loop, so both are there now.
  int links = 0, launches = 0;
  for (const auto& line : first->lines()) {
    links += is_event(line, "deep-link");
    launches += is_event(line, "second-instance");
  }
  EXPECT_EQ(links, 1);
  EXPECT_EQ(launches, 1);

  // The desktop entry that lets the desktop hand such links to the program is in place.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  std::string mime = run_output({"gio", "mime", "x-scheme-handler/velmo"});
  EXPECT_NE(mime.find(".desktop"), std::string::npos) << mime;
}

} // namespace

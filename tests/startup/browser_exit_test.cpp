// The program's exit closes the agent's browser: Debian's chromium, found as the user's
// ".local/bin/google-chrome" (the tests' wrapper), ends with the application.
#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "startup/startup_fixture.hpp"

#include "support/chromium_wrapper.hpp"
#include "support/process_group.hpp"

#include <nlohmann/json.hpp>

#include <csignal>

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

// Starts the program, makes it launch a browser, stops the program, and then checks both the
// shared slot and the operating system's processes.
TEST(StartupBrowser, TheExitClosesTheRunningBrowser) {
  // Writing to a pipe or socket whose reader has exited now returns an error instead of killing
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  StartOptions options;
  options.prepare_home = [](const std::filesystem::path& home) {
    write_chromium_wrapper(home / ".local/bin/google-chrome");
  };
  StartedProgram program(std::move(options));
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  auto browser = program.app().shared_state<Browser>();
  pid_t group;
  {
    // The slot lives only in this block, so the test no longer holds it when the program stops.
    auto slot = ensure_browser(*browser, BrowserStart::allowed, {});
    ASSERT_TRUE(slot) << slot.error();
    // Saved because the session is gone after the stop. It serves as a group id, which requires
    // the browser process to lead its own group.
    group = slot->session()->process.pid();
    auto version = cdp_request(*slot->session(), "Browser.getVersion", nlohmann::ordered_json::object(), {}, {});
    ASSERT_TRUE(version) << version.error();
  }
  program.stop();
  // BrowserStart::never matters here: starting a new browser would hide whether the old one was
  // closed.
  auto slot = ensure_browser(*browser, BrowserStart::never, {});
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->session(), nullptr) << "the exit returned before the browser was closed";
  EXPECT_TRUE(wait_group_gone(group, 30s)) << "processes of the browser's group are left";
}

}  // namespace
}  // namespace velmo::testing

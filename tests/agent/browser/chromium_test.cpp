// The agent's browser with Debian's chromium as the peer (through the tests' wrapper): requests
// over the real DevTools pipe, the profile kept across a close, a browser killed from outside.
#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"

#include "support/chromium_wrapper.hpp"
#include "support/http_server.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A write to a pipe whose reader has died then returns an error instead of ending the whole test
// program with SIGPIPE. The initializer runs before the first test does.
const bool kChromiumTestIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A Browser whose one program is the wrapper; HOME points into the test's folder, so that the
// browser leaves nothing outside it.
struct Chromium {
  Chromium() {
    fs::create_directories(dir / "home");
    testing::write_chromium_wrapper(dir / "bin/chromium");
    browser = std::make_shared<Browser>(dir / "browser", std::vector{dir / "bin/chromium"});
  }

  // The order of these members matters: home takes its value from dir, so dir is built first. They
  // are destroyed in reverse, so this object lets go of the browser while HOME and the folder
  // still exist.
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  std::shared_ptr<Browser> browser;
};

// Throws when there is no slot, since gtest's ASSERT macros work only in functions that return
// void; gtest reports the exception as a failure of the calling test.
BrowserSlot started(Browser& browser) {
  EXPECT_TRUE(fs::exists(testing::kDebianChromium)) << "Debian's chromium is missing: scripts/install-deps installs it";
  auto slot = ensure_browser(browser, BrowserStart::allowed, {});
  if (!slot) throw std::runtime_error("the browser did not start: " + slot.error());
  return std::move(*slot);
}

// The slot must hold a session, because it is dereferenced unchecked.
Result<json> request(const BrowserSlot& slot, std::string_view method,
                     const ordered_json& params = ordered_json::object()) {
  return cdp_request(*slot.session(), method, params, std::nullopt, {});
}

// Asks with BrowserStart::never, so that the question itself does not start a browser. A failed
// call counts as no session.
bool has_session(Browser& browser) {
  auto slot = ensure_browser(browser, BrowserStart::never, {});
  return slot && slot->session() != nullptr;
}

// A failed request gives false just like a missing cookie, so eventually can simply ask again.
bool lists_cookie(const BrowserSlot& slot, const std::string& name) {
  auto cookies = request(slot, "Storage.getCookies");
  if (!cookies) return false;
  for (const json& cookie : (*cookies)["cookies"]) {
    if (cookie.value("name", "") == name) return true;
  }
  return false;
}

// Tries the condition before looking at the clock, so one that holds at once costs no sleep. The
// limit is checked only between tries: a slow ready() can run past it.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Chromium, AnswersOpensATargetAndClosesLeavingNothing) {
  Chromium chromium;
  pid_t group;
  {
    auto slot = started(*chromium.browser);
    // Kept because the session is gone after the close; the browser's pid also serves as the id of
    // its process group.
    group = slot.session()->process.pid();
    auto version = request(slot, "Browser.getVersion");
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE((*version)["product"].get<std::string>().starts_with("Chrome/")) << *version;
    auto target = request(slot, "Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(target) << target.error();
    EXPECT_TRUE((*target)["targetId"].is_string()) << *target;
  }
  browser_close(*chromium.browser);
  EXPECT_FALSE(has_session(*chromium.browser));
  EXPECT_TRUE(testing::wait_group_gone(group, 30s)) << "processes of the browser's group are left";
}

TEST(Chromium, KeepsItsCookiesAcrossAClose) {
  testing::FakeHttpServer site([](httplib::Server& server) {
    server.Get("/set", [](const httplib::Request&, httplib::Response& response) {
      // Max-Age makes the cookie persistent. One without a lifetime belongs to the browser's
      // session and would prove nothing about the profile.
      response.set_header("Set-Cookie", "velmo_kept=1; Max-Age=3600; Path=/");
      response.set_content("<html><body>set</body></html>", "text/html");
    });
  });
  Chromium chromium;
  {
    auto slot = started(*chromium.browser);
    auto target = request(slot, "Target.createTarget", {{"url", site.url("/set")}});
    ASSERT_TRUE(target) << target.error();
    // The target's id comes back before the page has loaded, so the cookie has to be polled for.
    ASSERT_TRUE(eventually([&] { return lists_cookie(slot, "velmo_kept"); })) << "the page never set its cookie";
  }
  browser_close(*chromium.browser);
  auto slot = started(*chromium.browser);
  // No page is opened in the second browser, so the cookie can only come from the kept profile.
  EXPECT_TRUE(lists_cookie(slot, "velmo_kept")) << "the cookie did not survive the close";
}

TEST(Chromium, ABrowserKilledBetweenCallsIsReplaced) {
  Chromium chromium;
  pid_t first;
  {
    auto slot = started(*chromium.browser);
    first = slot.session()->process.pid();
    ASSERT_TRUE(request(slot, "Browser.getVersion"));
  }
  // Its end as its parent learns of it: all its threads gone, not only the first.
  rt::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
  ASSERT_TRUE(watch);
  // The signal goes to the one process and not to its group; the last check of the test covers the
  // rest of the group.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Without this wait the next start could still find the dying browser alive.
  ASSERT_EQ(rt::wait_fd(watch.get(), POLLIN, {}, 30s), rt::WaitResult::ready);
  auto slot = started(*chromium.browser);
  EXPECT_NE(slot.session()->process.pid(), first);
  auto version = request(slot, "Browser.getVersion");
  EXPECT_TRUE(version) << version.error();
  EXPECT_TRUE(testing::wait_group_gone(first, 30s)) << "the killed browser's group was left running";
}

}  // namespace
}  // namespace velmo

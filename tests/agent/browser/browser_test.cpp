// The agent's browser against a stand-in (agent_browser_fake) that speaks the DevTools pipe: the
// start, the framing both ways, the replies and their failures, the log, closing and the idle
// closer; finding the browser's program; and the text of a snapshot's value that a page made.
#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "agent/browser/browser_tool.hpp"
#include "agent/browser/cdp_pipe.hpp"
#include "agent/tools/read_tool.hpp"

#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// The program ignores SIGPIPE at start; a write to a stand-in that has ended must fail here too.
const bool kBrowserTestIgnoresSigpipe = [] {
  // Runs while the globals are initialised, before the first test starts.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

fs::path fake_browser_program() { return testing::build_dir() / "tests/agent/browser/agent_browser_fake"; }

struct FakeBrowser {
  explicit FakeBrowser(BrowserTimings timings = {})
      : browser(std::make_shared<Browser>(dir / "browser", std::vector{fake_browser_program()}, timings)) {}

  // Declared before `browser` because the constructor builds the Browser's path from it. Members
  // are destroyed in reverse, so the folder is removed after this reference to the Browser is
  // released.
  TempDir dir;
  std::shared_ptr<Browser> browser;
};

// Starts the browser, or takes the running one, and returns the slot that holds its session. While
// the slot lives, other calls for the same browser wait, so tests that go on to close or restart
// it keep the slot in an inner block. It throws because gtest's ASSERT macros cannot be used in a
// function that returns a value.
BrowserSlot started(Browser& browser) {
  auto slot = ensure_browser(browser, BrowserStart::allowed, {});
  if (!slot) throw std::runtime_error("the browser did not start: " + slot.error());
  if (!slot->session()) throw std::runtime_error("ensure_browser gave no session");
  return std::move(*slot);
}

// Sends one request and waits for its reply, with a stop token that can never be triggered. Only
// the reply, the session's time limit or the end of the browser can end the wait.
Result<json> request(const BrowserSlot& slot, std::string_view method,
                     const ordered_json& params = ordered_json::object(),
                     const std::optional<std::string>& devtools_session = std::nullopt) {
  return cdp_request(*slot.session(), method, params, devtools_session, {});
}

// Looks without starting anything. It takes the slot to look, so a caller that still holds a slot
// of the same browser would wait for itself.
bool has_session(Browser& browser) {
  auto slot = ensure_browser(browser, BrowserStart::never, {});
  return slot && slot->session() != nullptr;
}

// Waits until `ready` holds; false after `limit`, which only catches a hang.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Counts the requests that still wait for a reply. The lock is needed because a request on another
// thread may be adding or removing its slot at this moment.
std::size_t pending_count(BrowserSession& session) {
  std::lock_guard lock(session.pending->mutex);
  return session.pending->slots.size();
}

TEST(BrowserStart, RunsTheProgramWithTheCommandLineAndOnlyThePipes) {
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  auto seen = request(slot, "Fake.argv");
  ASSERT_TRUE(seen) << seen.error();
  // The whole vector is compared, so an added, missing or moved argument fails the test as well as
  // a changed one.
  const std::vector<std::string> expected = {
      "--user-data-dir=" + (fake.dir / "browser/profile").string(),
      "--headless=new",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-ipc-flooding-protection",
      "--use-mock-keychain",
      "--password-store=basic",
      "--disable-extensions",
      "--disable-sync",
      "--disable-component-update",
      "--disable-default-apps",
      "--no-service-autorun",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
      "--window-size=1280,900",
      "--lang=ru-RU",
      "--remote-debugging-pipe",
      "about:blank",
  };
  EXPECT_EQ((*seen)["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ((*seen)["stdin"], "/dev/null");
  EXPECT_EQ((*seen)["stdout"], "/dev/null");
  EXPECT_EQ((*seen)["stderr"], "/dev/null");
  EXPECT_EQ((*seen)["extra"], json::array()) << "descriptors beyond the two pipes leaked into the browser";
  EXPECT_TRUE(fs::is_directory(fake.dir / "browser/profile"));
}

TEST(BrowserPipe, EachRequestGetsItsOwnReply) {
  struct Case {
    const char* method;
    Result<json> expected;
  };
  const Case cases[] = {
      {"Fake.split", json{{"which", "split"}}},          // a reply in two writes
      {"Fake.stray", json{{"which", "stray"}}},          // after a reply nobody waits for
      {"Fake.event", json{{"which", "event"}}},          // after an event
      {"Fake.notJson", json{{"which", "notJson"}}},      // after a message that is not JSON
      {"Fake.invalidUtf8", json{{"text", "a\uFFFDb"}}},  // bytes that are not UTF-8 repaired
      {"Fake.errorWithMessage", fail("Not allowed")},    // the browser's own words
      {"Fake.errorBare", fail("ошибка браузера")},       // an error without a message
      {"Fake.noResult", json(nullptr)},                  // neither error nor result
  };
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  // All cases share one session and run in order, so a leftover message or a half-read frame from
  // one case would show up as a wrong reply in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(request(slot, c.method), c.expected);
  }
  // Failed requests must give up their slots too, not only the answered ones.
  EXPECT_EQ(pending_count(*slot.session()), 0u);
}

TEST(BrowserPipe, TwoRepliesInOneWriteReachTheirOwnRequests) {
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  BrowserSession& session = *slot.session();
  auto held =
      rt::spawn("held request", [&] { return cdp_request(session, "Fake.hold", ordered_json::object(), {}, {}); });
  // Without this wait the release could be sent before there is a held request for it to free.
  ASSERT_TRUE(eventually([&] { return pending_count(session) == 1; }));
  auto released = request(slot, "Fake.release");
  auto first = held.join();
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(first.value(), (json{{"which", "hold"}}));
  EXPECT_EQ(released, (json{{"which", "release"}}));
}

TEST(BrowserPipe, RequestsAreCompactWithTheirMembersInOrder) {
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  // An ordered_json keeps the order of insertion. A plain json sorts its keys and would put
  // "flatten" before "url".
  ordered_json params;
  params["url"] = "about:blank";
  params["flatten"] = true;
  auto plain = request(slot, "Fake.echo", params);
  auto in_tab = request(slot, "Fake.echo", params, "S-1");
  ASSERT_TRUE(plain && in_tab);
  // Ids count up from 1 within the session, so the second request has id 2. "sessionId" comes
  // last, and only when a DevTools session is given.
  EXPECT_EQ((*plain)["request"], R"({"id":1,"method":"Fake.echo","params":{"url":"about:blank","flatten":true}})");
  EXPECT_EQ((*in_tab)["request"],
            R"({"id":2,"method":"Fake.echo","params":{"url":"about:blank","flatten":true},"sessionId":"S-1"})");
}

TEST(BrowserPipe, AFiftyMegabyteReplyArrivesWhole) {
  constexpr std::size_t kSize = 50 * 1024 * 1024;
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  auto picture = request(slot, "Fake.big", {{"size", kSize}});
  ASSERT_TRUE(picture) << picture.error();
  // A reference into the reply, which spares a copy of the 50 MB.
  const std::string& data = (*picture)["data"].get_ref<const std::string&>();
  // An ASSERT rather than an EXPECT, because the loop below indexes up to kSize - 1.
  ASSERT_EQ(data.size(), kSize);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The payload repeats the 64-letter alphabet, so the letter at a position follows from the
  // position alone. The offsets 65535 and 65536 lie on both sides of a 64 KiB boundary: 65535 % 64
  // is 63, which gives '/', and 65536 % 64 is 0, which gives 'A'.
  for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, kSize / 2 + 7, kSize - 1}) {
    EXPECT_EQ(data[at], alphabet[at % 64]) << "at " << at;
  }
  EXPECT_EQ(request(slot, "Browser.getVersion"), (json{{"product", "Fake/1"}})) << "the pipe is in step after it";
}

TEST(BrowserPipe, AnUnansweredRequestTimesOutAndLeavesNoSlot) {
  BrowserTimings timings;
  // Short, so that the test need not sit out the usual limit. The same value appears in the error
  // text as "1 с".
  timings.request_limit = 1s;
  FakeBrowser fake(timings);
  auto slot = started(*fake.browser);
  EXPECT_EQ(request(slot, "Target.createTarget", {{"url", "about:blank"}}),
            fail("браузер не ответил за 1 с (Target.createTarget)"));
  // A slot left behind would stay in the session for good, as its request has already returned.
  EXPECT_EQ(pending_count(*slot.session()), 0u);
}

TEST(BrowserPipe, ABrowserThatEndsFailsTheWaitingRequestAndIsStartedAgain) {
  FakeBrowser fake;
  pid_t first_pid;
  {
    auto slot = started(*fake.browser);
    first_pid = slot.session()->process.pid();
    EXPECT_EQ(request(slot, "Fake.exit"), fail("браузер закрылся"));
  }
  auto slot = started(*fake.browser);
  // The next call finds the dead session and starts a new process in its place, which the
  // different pid shows.
  EXPECT_NE(slot.session()->process.pid(), first_pid);
  EXPECT_EQ(request(slot, "Browser.getVersion"), (json{{"product", "Fake/1"}}));
}

TEST(BrowserPipe, AStopEndsTheWaitsCancelled) {
  FakeBrowser fake;  // the request limit stays 30 s
  auto slot = started(*fake.browser);
  BrowserSession& session = *slot.session();

  auto unanswered = rt::spawn("unanswered", [&](std::stop_token stop) {
    return cdp_request(session, "Target.createTarget", {{"url", "about:blank"}}, {}, stop);
  });
  // The stop must hit a request that is already waiting. Sent earlier, it might only show that a
  // request is not begun once stopped.
  ASSERT_TRUE(eventually([&] { return pending_count(session) == 1; }));
  unanswered.request_stop();
  // The join has a limit of its own, so a request that ignores the stop fails the test instead of
  // hanging it. The outcome's kind then tells a cancelled wait from one that ended with a timeout
  // error.
  auto request_end = unanswered.join({}, 30s);
  ASSERT_TRUE(request_end) << "the stopped request went on waiting";
  EXPECT_EQ(request_end->kind(), rt::OutcomeKind::cancelled) << request_end->error_text();
  EXPECT_EQ(pending_count(session), 0u);

  // Another call waiting for the slot that this one holds.
  auto locked_out = rt::spawn("locked out", [&](std::stop_token stop) -> Status {
    TRY(ensure_browser(*fake.browser, BrowserStart::allowed, stop));
    return {};
  });
  // It does not matter whether the stop comes before or during the wait: `slot` is still held
  // here, so the call cannot get the browser and has to end cancelled.
  locked_out.request_stop();
  auto lock_end = locked_out.join({}, 30s);
  ASSERT_TRUE(lock_end) << "the stopped call went on waiting for the lock";
  EXPECT_EQ(lock_end->kind(), rt::OutcomeKind::cancelled) << lock_end->error_text();
}

TEST(BrowserClose, AsksTheBrowserToCloseAndLeavesNothingRunning) {
  FakeBrowser fake;
  pid_t group;
  {
    auto slot = started(*fake.browser);
    // The browser's pid also serves as the id of its process group, so the check below covers the
    // children it may have started. It is read now because the session is gone after the close.
    group = slot.session()->process.pid();
  }
  browser_close(*fake.browser);
  EXPECT_FALSE(has_session(*fake.browser));
  EXPECT_TRUE(testing::wait_group_gone(group, 30s));
  // Closing twice must be harmless.
  browser_close(*fake.browser);  // without a session: nothing to do
}

// ---- Finding the browser's program ----

TEST(BrowserDiscovery, TakesTheFirstRegularFileInTheTablesOrder) {
  enum class Kind { file, folder, dangling_link, link_to_file };
  struct Entry {
    const char* path;  // under "root/" (the system) or "home/"
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<const char*> chosen;
  };
  // Where a case has several entries, the expected one is never the first to be created, so the
  // order of creation cannot explain the choice; only the order of the candidate table can.
  const Case cases[] = {
      {"nothing present", {}, std::nullopt},
      {"an earlier row in the user's folder first",
       {{"root/opt/microsoft/msedge/msedge", Kind::file}, {"home/.local/bin/chromium", Kind::file}},
       "home/.local/bin/chromium"},
      {"the first row's launcher before the system's chromium",
       {{"root/usr/bin/chromium", Kind::file}, {"home/.local/bin/google-chrome", Kind::link_to_file}},
       "home/.local/bin/google-chrome"},
      {"a folder and a dangling link skipped",
       {{"root/usr/bin/google-chrome-stable", Kind::folder},
        {"root/opt/google/chrome/chrome", Kind::dangling_link},
        {"root/usr/bin/chromium-browser", Kind::file}},
       "root/usr/bin/chromium-browser"},
      {"the last row",
       {{"root/opt/yandex/browser/yandex-browser", Kind::file}},
       "root/opt/yandex/browser/yandex-browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or files of an earlier case would be found again.
    TempDir dir;
    for (const Entry& entry : c.entries) {
      const fs::path path = dir / entry.path;
      fs::create_directories(path.parent_path());
      switch (entry.kind) {
        case Kind::file: testing::write_file(path, "#!/bin/sh\n"); break;
        case Kind::folder: fs::create_directories(path); break;
        case Kind::dangling_link: fs::create_symlink(dir / "nowhere", path); break;
        // A link counts when it leads to a regular file, as launchers in a bin folder often do.
        // The dangling link above must be passed over.
        case Kind::link_to_file:
          testing::write_file(dir / "elsewhere/program", "#!/bin/sh\n");
          fs::create_symlink(dir / "elsewhere/program", path);
          break;
      }
    }
    // Both the system root and the home folder are moved into the test's folder, so a browser
    // installed on this machine does not affect the result.
    auto found = find_browser_program(browser_candidates(dir / "root", dir / "home"));
    if (c.chosen) {
      EXPECT_EQ(found, dir / *c.chosen);
    } else {
      EXPECT_EQ(found, fail("не найден браузер: установите Google Chrome, Microsoft Edge, Brave или Яндекс Браузер"));
    }
  }
}

TEST(BrowserDiscovery, NoProgramFailsTheStartAndLeavesNoSession) {
  TempDir dir;
  Browser browser(dir / "browser", {dir / "missing"});
  auto slot = ensure_browser(browser, BrowserStart::allowed, {});
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), "не найден браузер: установите Google Chrome, Microsoft Edge, Brave или Яндекс Браузер");
  EXPECT_FALSE(has_session(browser));
}

// ---- The DevTools log ----

// A log line's time ("1734262704.51s") and the rest; the time empty when it is malformed.
std::pair<std::string, std::string> split_log_line(const std::string& line) {
  const auto blank = line.find(' ');
  if (blank == std::string::npos) return {};
  std::string time = line.substr(0, blank);
  // The first character that is neither a digit nor a dot must be the closing "s". For
  // "1734262704.51s" that is index 13 of 14 characters. The size check rules out a lone "s", and a
  // leading dot is refused as well.
  const bool digits_dot = time.size() > 1 && time.back() == 's' &&
                          time.find_first_not_of("0123456789.") == time.size() - 1 && time.front() != '.';
  return {digits_dot ? time : std::string(), line.substr(blank + 1)};
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BrowserLog, WritesEachMessagePrivatelyAndTheEndOfTheChannel) {
  TempDir dir;
  const fs::path log = dir / "cdp.log";
  ScopedEnv variable("VELMO_CDP_LOG", log.c_str());
  const mode_t old_mask = ::umask(0);  // a file made as 0666 less the mask would be world-readable
  FakeBrowser fake;
  const std::string long_text(200, 'x');
  {
    auto slot = started(*fake.browser);
    ASSERT_TRUE(request(slot, "Browser.getVersion"));
    ASSERT_TRUE(request(slot, "Fake.echo", {{"text", long_text}}));
    ASSERT_TRUE(request(slot, "Fake.event"));
  }
  // Closing adds the last lines of the expected log: the Browser.close request, its reply and the
  // note that the channel has ended.
  browser_close(*fake.browser);
  ::umask(old_mask);

  const std::string second = R"({"id":2,"method":"Fake.echo","params":{"text":")" + long_text + R"("}})";
  // A sent message is logged by its text, cut to 120 bytes without a mark, so of the 200 x's only
  // 73 remain after the 47 bytes before them. A received one is logged by its id if it is a reply,
  // or by its method if it is an event.
  const std::vector<std::string> expected = {
      R"(-> {"id":1,"method":"Browser.getVersion","params":{}})",
      "<- 1",
      "-> " + second.substr(0, 120),
      "<- 2",
      R"(-> {"id":3,"method":"Fake.event","params":{}})",
      "<- Page.loadEventFired",
      "<- 3",
      R"(-> {"id":4,"method":"Browser.close","params":{}})",
      "<- 4",
      "канал закрыт",
  };
  std::vector<std::string> bodies;
  for (const std::string& line : lines_of(log)) {
    auto [time, body] = split_log_line(line);
    EXPECT_FALSE(time.empty()) << line;
    bodies.push_back(body);
  }
  EXPECT_EQ(bodies, expected);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask was 0 while the log was written, so these permissions come from the code and not from
  // the environment.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The log is an aid only: when its file cannot be made, the browser still starts and answers, and
// the missing folder is not created.
TEST(BrowserLog, ALogInAMissingFolderIsSkipped) {
  TempDir dir;
  ScopedEnv variable("VELMO_CDP_LOG", (dir / "missing/cdp.log").c_str());
  FakeBrowser fake;
  auto slot = started(*fake.browser);
  EXPECT_EQ(request(slot, "Browser.getVersion"), (json{{"product", "Fake/1"}}));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(BrowserLog, TimesAreSecondsWithTheFractionsDigits) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The last nine digits are nanoseconds. Trailing zeros are dropped, so 510000000 gives ".51"; a
  // fraction of zero leaves out the dot too, and a single nanosecond keeps all its leading zeros.
  const std::pair<long long, const char*> cases[] = {
      {1734262704'510000000LL, "1734262704.51s"},
      {1734262704'000000000LL, "1734262704s"},
      {1734262704'000000001LL, "1734262704.000000001s"},
  };
  for (const auto& [since, text] : cases) {
    EXPECT_EQ(
        cdp_log_time(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(since)))),
        text);
  }
}

// ---- Closing when idle ----

TEST(BrowserIdle, ARoundClosesOnlyPastTheLimit) {
  FakeBrowser fake;
  (void)started(*fake.browser);
  // The round takes the present time as an argument, so the test can step past the limit without
  // waiting.
  const auto last_used = fake.browser->last_used();
  EXPECT_FALSE(idle_round(*fake.browser, last_used + 599s));
  // Exactly at the limit of 600 s the browser is kept; only more than that closes it.
  EXPECT_FALSE(idle_round(*fake.browser, last_used + 600s));
  EXPECT_TRUE(has_session(*fake.browser));
  EXPECT_TRUE(idle_round(*fake.browser, last_used + 601s));
  EXPECT_FALSE(has_session(*fake.browser));
}

// A round that found the browser idle but had to wait for a running call judges the time of
// last use once it holds the session: a call that began meanwhile keeps its browser.
TEST(BrowserIdle, ARoundWaitingForACallSeesThatCallsUse) {
  BrowserTimings timings;
  timings.idle_limit = 50ms;
  FakeBrowser fake(timings);
  // The optional lets the test give the slot back at a chosen moment, with reset().
  std::optional<BrowserSlot> slot(started(*fake.browser));
  // 60 ms after the last use is past the 50 ms limit, so by this time alone the round would close
  // the browser.
  const auto look = fake.browser->last_used() + 60ms;
  // The round needs a thread of its own because it blocks until the slot held here is released.
  auto round = std::async(std::launch::async, [&] { return idle_round(*fake.browser, look); });
  EXPECT_EQ(round.wait_for(100ms), std::future_status::timeout) << "the round did not wait for the call";
  // Must come before the reset: once the slot is free the round may go ahead at once, and with the
  // old time of last use it would close the browser.
  fake.browser->mark_used();  // a call that began after the round's look
  slot.reset();
  ASSERT_EQ(round.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(round.get());
  EXPECT_TRUE(has_session(*fake.browser));
}

TEST(BrowserIdle, TheCloserClosesAnIdleBrowserAndEndsWithTheBrowser) {
  BrowserTimings timings;
  timings.idle_tick = 10ms;
  timings.idle_limit = 50ms;
  FakeBrowser fake(timings);
  pid_t group;
  {
    auto slot = started(*fake.browser);
    group = slot.session()->process.pid();
  }
  auto closer = start_browser_idle_closer(fake.browser);
  // The session has to vanish without a call to browser_close from the test, through the closer's
  // own rounds every 10 ms.
  EXPECT_TRUE(eventually([&] { return !has_session(*fake.browser); }));
  EXPECT_TRUE(testing::wait_group_gone(group, 30s));
  // Drops the test's reference. A closer that kept one of its own would keep the Browser alive,
  // never end, and let the join below run out.
  fake.browser.reset();
  EXPECT_TRUE(closer.join({}, 30s)) << "the closer outlived the Browser";
}

// The snapshot's value is the page's to make: every part of it is cut, whatever its kind.
TEST(BrowserSnapshotText, EveryPartAPageMakesIsCut) {
  const json odd_item = {{"i", std::string(1000, 'a')},
                         {"tag", std::string(1000, 'z')},
                         {"text", std::string(1000, 'y')},
                         {"href", std::string(1000, 'h')}};
  // The expected cuts are 20 characters for the number, 40 for the tag, 80 for the text and 300
  // for the address. The number arrives as a string and is shown as JSON, so its opening quote
  // takes one of the 20 and leaves 19 letters. The text is the one part cut without an ellipsis.
  const std::string odd_line = "[\"" + std::string(19, 'a') + "…] " + std::string(40, 'z') + "… «" +
                               std::string(80, 'y') + "» → " + std::string(300, 'h') + "…\n";
  // Title, address and page text are missing from the value, yet their places in the output stay,
  // just empty.
  const std::string head = "Страница: \nАдрес: \n\n\n\nЭлементы (номер — для click и type):\n";
  EXPECT_EQ(page_snapshot_output({{"items", {odd_item}}}).text, head + odd_line);

  json many = json::array();
  for (int i = 1; i <= 400; ++i) many.push_back({{"i", i}, {"tag", "button"}, {"text", "b"}});
  const tools::ToolOutput listed = page_snapshot_output({{"items", many}, {"more", false}});
  // The page says there is no more, but 400 items exceed the 300 that are listed, so the note
  // appears all the same and the count in meta is that of the items kept.
  EXPECT_NE(listed.text.find("[300] кнопка «b»\n… показаны первые 300 элементов\n"), std::string::npos);
  EXPECT_EQ(listed.text.find("[301]"), std::string::npos);
  EXPECT_EQ(listed.meta["elements"], 300);

  // A text of four-byte characters and a long list share the room: the text gives way first.
  json wide = json::array();
  for (int i = 1; i <= 300; ++i)
    wide.push_back({{"i", i}, {"tag", "a"}, {"text", "l"}, {"href", std::string(300, 'h')}});
  // 20,000 characters of 4 bytes make 80,000 bytes, and the addresses in `wide` add 300 times 300,
  // another 90,000. Together they do not fit, so both parts have to be cut.
  std::string emoji;
  for (int i = 0; i < 20'000; ++i) emoji += "\U0001F600";
  const tools::ToolOutput shared =
      page_snapshot_output({{"title", "t"}, {"url", "u"}, {"text", emoji}, {"items", wide}});
  EXPECT_LE(shared.text.size(), tools::kReadResultMaxBytes);
  EXPECT_NE(shared.text.find("\n… текст страницы обрезан\n\nЭлементы"), std::string::npos);
  // The last line shown still has its whole address: the list is cut between items, never inside
  // one.
  EXPECT_NE(shared.text.find("» → " + std::string(300, 'h') + "\n… список элементов обрезан: показаны "),
            std::string::npos);
  // The count stays 300 although fewer lines are shown, because it is not lowered when the list is
  // shortened to fit.
  EXPECT_EQ(shared.meta, json({{"elements", 300}, {"title", "t"}, {"url", "u"}}));
}

}  // namespace
}  // namespace velmo

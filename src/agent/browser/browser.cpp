// The agent's browser state: finding the program, the session slot, closing and the idle closer.
#include "agent/browser/browser.hpp"

#include "agent/browser/browser_session.hpp"
#include "common/user_folders.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// A browser's places on the system, and the name of its launcher in the user's ".local/bin".
struct BrowserPlaces {
  std::vector<const char*> system;
  const char* launcher;
};

const std::vector<BrowserPlaces>& browser_places() {
  static const std::vector<BrowserPlaces> places = {
      {{"usr/bin/google-chrome-stable", "opt/google/chrome/chrome"}, "google-chrome"},
      {{"usr/bin/chromium", "usr/bin/chromium-browser"}, "chromium"},
      {{"usr/bin/microsoft-edge-stable", "opt/microsoft/msedge/msedge"}, "microsoft-edge"},
      {{"usr/bin/brave-browser", "opt/brave.com/brave/brave"}, "brave-browser"},
      {{"usr/bin/yandex-browser-stable", "opt/yandex/browser/yandex-browser"}, "yandex-browser"},
  };
  return places;
}

}  // namespace

std::vector<fs::path> browser_candidates(const fs::path& system_root, const fs::path& home) {
  std::vector<fs::path> candidates;
  for (const BrowserPlaces& browser : browser_places()) {
    for (const char* place : browser.system) candidates.push_back(system_root / place);
    candidates.push_back(home / ".local/bin" / browser.launcher);
  }
  return candidates;
}

Result<fs::path> find_browser_program(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(fs::status(candidate, error))) return candidate;
  }
  return fail("не найден браузер: установите Google Chrome, Microsoft Edge, Brave или Яндекс Браузер");
}

Browser::Browser(fs::path browser_folder, std::vector<fs::path> programs, BrowserTimings browser_timings)
    : folder(std::move(browser_folder)), candidates(std::move(programs)), timings(browser_timings) {}

Browser::~Browser() = default;

void Browser::mark_used() { *m_last_used.lock() = std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point Browser::last_used() const { return *m_last_used.lock(); }

std::shared_ptr<Browser> make_browser(const VelmoHome& home) {
  const fs::path user_home = home_dir_from_env().value_or(fs::path("/"));
  return std::make_shared<Browser>(home.data_dir / "browser", browser_candidates("/", user_home));
}

BrowserSession* BrowserSlot::session() const { return m_browser->m_session.get(); }

Result<BrowserSlot> ensure_browser(Browser& browser, BrowserStart start, std::stop_token stop) {
  auto guard = browser.m_session_lock.lock(stop);
  if (!guard) return fail(rt::Cancelled().what());
  if (browser.m_session && !browser.m_session->alive()) browser.m_session.reset();
  if (!browser.m_session && start == BrowserStart::allowed) browser.m_session = TRY(start_browser(browser));
  return BrowserSlot(std::move(*guard), browser);
}

namespace {

// Closes the session taken out of the slot. The caller holds the session lock until the browser
// has ended: a call that started another browser on the same profile meanwhile would find the
// profile still in use.
void close_session(std::unique_ptr<BrowserSession> session, std::stop_token stop) {
  if (!session) return;
  auto answered = cdp_request(*session, "Browser.close", nlohmann::ordered_json::object(), std::nullopt, stop);
  // The browser answers before it shuts down and writes its profile (the cookies among it) while
  // it does; killed at the answer it would lose them. So it gets the request limit to end.
  if (answered) (void)session->process.wait(stop, session->request_limit);
  if (!session->process.try_wait()) session->process.kill_group(SIGKILL);
  (void)session->process.wait(stop);
  session.reset();
}

}  // namespace

void browser_close(Browser& browser, std::stop_token stop) {
  auto guard = browser.m_session_lock.lock(stop);
  if (!guard) return;
  close_session(std::move(browser.m_session), stop);
}

bool idle_round(Browser& browser, std::chrono::steady_clock::time_point now, std::stop_token stop) {
  auto guard = browser.m_session_lock.lock(stop);
  if (!guard) return false;
  if (now - browser.last_used() <= browser.timings.idle_limit) return false;
  close_session(std::move(browser.m_session), stop);
  return true;
}

void browser_idle_closer(std::weak_ptr<Browser> weak, std::stop_token stop) {
  while (true) {
    std::chrono::milliseconds tick;
    {
      auto browser = weak.lock();
      if (!browser) return;
      tick = browser->timings.idle_tick;
    }
    if (!rt::sleep_for(tick, stop)) return;
    auto browser = weak.lock();
    if (!browser) return;
    idle_round(*browser, std::chrono::steady_clock::now(), stop);
  }
}

rt::Task<void> start_browser_idle_closer(std::weak_ptr<Browser> browser) {
  return rt::spawn_long("browser idle",
                        [browser = std::move(browser)](std::stop_token stop) { browser_idle_closer(browser, stop); });
}

}  // namespace velmo

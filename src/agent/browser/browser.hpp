// The agent's browser: the shared state (its folder, the running browser session and when it was
// last used), finding the browser's program, the locked session slot a Browser call works in,
// closing the browser, and the task that closes it when it has been idle.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"
#include "runtime/cancellable_mutex.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

namespace velmo {

struct BrowserSession;
class BrowserSlot;

enum class BrowserStart { allowed, never };

// How long the browser's waits are; tests shorten them.
struct BrowserTimings {
  std::chrono::seconds request_limit{30};         // one DevTools request
  std::chrono::milliseconds idle_tick{60'000};    // how often the idle closer looks
  std::chrono::milliseconds idle_limit{600'000};  // unused longer than this, the browser is closed
  // A page load's waits in the Browser tool: the first look, between looks, the longest wait
  // for "complete", and the pause after it.
  std::chrono::milliseconds page_first_wait{300};
  std::chrono::milliseconds page_poll{200};
  std::chrono::milliseconds page_ready_limit{20'000};
  std::chrono::milliseconds page_settle{250};
};

// The programs looked for, in order: for each browser first its places under `system_root` ("/"
// on a running system), then its launcher in the user's ".local/bin" under `home`.
std::vector<std::filesystem::path> browser_candidates(const std::filesystem::path& system_root,
                                                      const std::filesystem::path& home);

// The first candidate that is a regular file (links followed), or "не найден браузер: …".
[[nodiscard]] Result<std::filesystem::path> find_browser_program(const std::vector<std::filesystem::path>& candidates);

// The shared state object, held by a shared pointer: no session at birth, last used now. Its
// session slot and time of last use are reached only through this module's functions.
struct Browser {
  Browser(std::filesystem::path browser_folder, std::vector<std::filesystem::path> programs,
          BrowserTimings browser_timings = {});
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();

  const std::filesystem::path folder;  // "browser" in the data directory; "profile" in it made when needed
  const std::vector<std::filesystem::path> candidates;
  const BrowserTimings timings;

  // The time of last use: set to now at the start of every Browser call.
  void mark_used();
  std::chrono::steady_clock::time_point last_used() const;

 private:
  friend class BrowserSlot;
  friend Result<BrowserSlot> ensure_browser(Browser& browser, BrowserStart start, std::stop_token stop);
  friend void browser_close(Browser& browser, std::stop_token stop);
  friend bool idle_round(Browser& browser, std::chrono::steady_clock::time_point now, std::stop_token stop);

  // Held by a Browser call from its start until its result is built, page waits included, and by
  // the closing; `m_session` is read and written only while it is held.
  rt::CancellableMutex m_session_lock;
  std::unique_ptr<BrowserSession> m_session;

  // Taken briefly: alone by a call, inside the session lock by the idle closer.
  mutable Guarded<std::chrono::steady_clock::time_point> m_last_used{std::chrono::steady_clock::now()};
};

// The browser of a data directory: its folder is "browser" in it, its programs the system's and
// those in the home folder (HOME, else "/").
std::shared_ptr<Browser> make_browser(const VelmoHome& home);

// The session slot while a Browser call holds it: a live session, or none.
class BrowserSlot {
 public:
  BrowserSlot(rt::CancellableMutex::Guard guard, Browser& browser) : m_guard(std::move(guard)), m_browser(&browser) {}

  BrowserSession* session() const;
  Browser& browser() const { return *m_browser; }

 private:
  rt::CancellableMutex::Guard m_guard;
  Browser* m_browser;
};

// Takes the session lock (waiting while another call holds it), drops a session whose browser
// has ended or whose pipes stopped working, and starts one when there is none and `start`
// allows it. Fails with start_browser's messages, or the runtime's cancellation text when the
// stop comes while it waits.
[[nodiscard]] Result<BrowserSlot> ensure_browser(Browser& browser, BrowserStart start, std::stop_token stop);

// Takes the session out (waiting for a running call), asks the browser to close ("Browser.close",
// at most the request limit), gives a browser that answered the request limit again to end by
// itself, kills what is left of its process group, waits for it and drops the session. Nothing
// without a session; reports nothing.
void browser_close(Browser& browser, std::stop_token stop = {});

// One look of the idle closer at `now`: takes the session lock (waiting for a running call) and,
// holding it, closes the browser when it was last used more than the idle limit before `now`, so
// that a call that began meanwhile keeps its browser. True when it closed (or found no session
// to close); false when the browser was in use or the stop came.
bool idle_round(Browser& browser, std::chrono::steady_clock::time_point now, std::stop_token stop = {});

// The idle closer: every tick one idle_round, until the Browser is gone or the stop comes. It
// holds the Browser only during a round.
void browser_idle_closer(std::weak_ptr<Browser> browser, std::stop_token stop);
rt::Task<void> start_browser_idle_closer(std::weak_ptr<Browser> browser);

}  // namespace velmo

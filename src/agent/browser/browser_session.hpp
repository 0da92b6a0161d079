// A running browser: the child process, its DevTools pipes with their two tasks, the tabs the
// agent's turns work in, and the requests over the pipes.
#pragma once

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

struct Browser;
struct CdpPending;

// One agent turn's tab: the DevTools target and the session attached to it in flat mode, and the
// origins ("http://host:port") that its "open" calls went to, which its pages may show.
struct BrowserTab {
  std::string targetId;
  std::string sessionId;
  std::set<std::string> opened_origins;
};

// Owned by the session slot of `Browser`. Its drop closes the outgoing queue, ends both tasks and
// kills the browser's process group if it still runs.
struct BrowserSession {
  BrowserSession(rt::Child child, std::chrono::seconds limit);
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  ~BrowserSession();

  // Whether the browser still runs and both pipes still work.
  bool alive();

  rt::Child process;
  const std::chrono::seconds request_limit;
  std::shared_ptr<rt::Channel<std::string>> outgoing = std::make_shared<rt::Channel<std::string>>();
  std::shared_ptr<CdpPending> pending;
  std::map<std::string, BrowserTab> tabs;  // by tab key
  std::atomic<std::uint64_t> next_id{1};
  std::uint64_t shots = 0;  // page pictures taken in this session
  std::optional<bool> downloads;  // whether the browser was last told to save downloads; none: not told yet
  std::optional<rt::Task<void>> writer;
  std::optional<rt::Task<void>> reader;
};

// Starts the browser of `browser`: finds its program, makes the profile folder, starts it with
// the DevTools pipe on descriptors 3 and 4 and starts the pipe's two tasks. Fails with the
// not-found text, the system's text for the profile folder or a pipe, or "браузер не
// запустился: {}".
[[nodiscard]] Result<std::unique_ptr<BrowserSession>> start_browser(const Browser& browser);

// Sends one DevTools request and waits for its reply at most the session's request limit: the
// reply's `result` (null without one), or the browser's error text ("ошибка браузера" when it
// gives none), "браузер закрылся", or "браузер не ответил за {} с ({})". A stop ends the wait
// with the runtime's cancellation text, so that a task running it ends cancelled. `params` keep
// their member order; `sessionId` is sent only when given.
[[nodiscard]] Result<nlohmann::json> cdp_request(BrowserSession& session, std::string_view method,
                                                 const nlohmann::ordered_json& params,
                                                 const std::optional<std::string>& devtools_session,
                                                 std::stop_token stop);

}  // namespace velmo

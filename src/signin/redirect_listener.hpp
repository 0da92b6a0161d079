// The loopback listener that hears the browser's redirect at the end of a sign-in: it answers
// each request with a small page and reports the code, the user's refusal, the time-out or a
// cancel.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace velmo {

struct RedirectTimings {
  std::chrono::milliseconds connection_limit = std::chrono::seconds(5); // one connection's whole time
};

struct RedirectCode {
  std::string code;
};
struct RedirectRefused {};
struct RedirectTimedOut {};
struct RedirectCancelled {};
using RedirectOutcome = std::variant<RedirectCode, RedirectRefused, RedirectTimedOut, RedirectCancelled>;

class RedirectListener {
 public:
  // Listens on 127.0.0.1, a port the system picks (SO_REUSEADDR, backlog 128). Fails with
  // "не удалось открыть локальный адрес для входа: {}" and the system's error text.
  [[nodiscard]] static Result<RedirectListener> open(RedirectTimings timings = {});

  std::uint16_t port() const { return m_port; }

  // Serves the browser's connections until one brings this sign-in's code or the user's refusal,
  // the deadline passes, or `cancel` is requested (also a stop requested before the call).
  //
  // Connections are heard side by side, so one the browser opened ahead and left idle never holds
  // up the redirect on another. Each has `connection_limit` from its accept to send its request
  // head; when that runs out it is answered from what arrived (an empty request: "404 Not
  // Found"). At most 64 are held at once; each newcomer beyond that closes the oldest without an
  // answer, so that no number of idle connections keeps the redirect in the backlog. When several
  // things are ready at once (the deadline, the cancel, work on the connections) they are tried
  // in an order chosen at random each time. Connections still open when the wait ends (their
  // heads incomplete, or behind the one that ended it) are closed without an answer.
  RedirectOutcome wait(std::string_view state, std::chrono::steady_clock::time_point deadline, std::stop_token cancel);

 private:
  RedirectListener(UniqueFd fd, std::uint16_t port, RedirectTimings timings)
      : m_fd(std::move(fd)), m_port(port), m_timings(timings) {}

  UniqueFd m_fd;
  std::uint16_t m_port = 0;
  RedirectTimings m_timings;
};

} // namespace velmo

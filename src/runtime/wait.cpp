/*
 * Implements waits that a stop can interrupt, on a condition variable for plain sleeps and on poll
 * for descriptors. A descriptor wait adds an eventfd to the polled set, and a stop callback writes
 * to it, so a stop wakes poll like any other readiness. The timeout becomes a fixed deadline once,
 * and each round of poll gets what is left of it.
 */
#include "runtime/wait.hpp"

#include "runtime/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, rounded up so that poll never returns early;
// -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // With 0.4 ms left this gives 1, where truncation would give 0 and report a timeout too soon.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A passed deadline must become 0, since poll takes a negative timeout as no limit.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

} // namespace

Timeout time_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wakeup goes back to waiting.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

WaitResult wait_fd(int fd, short events, std::stop_token token, Timeout timeout) {
  pollfd one{fd, events, 0};
  return wait_fds(std::span(&one, 1), std::move(token), timeout);
}

WaitResult wait_fds(std::span<pollfd> fds, std::stop_token token, Timeout timeout) {
  if (token.stop_requested()) return WaitResult::cancelled;

  // The eventfd that a stop makes readable; only when a stop can come at all.
  UniqueFd wake;
  auto signal_wake = [&wake] {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  };
  // Declared after `wake` so that it is destroyed first: its destructor waits for a callback
  // running on another thread, which therefore never writes to a closed descriptor.
  std::optional<std::stop_callback<decltype(signal_wake)>> on_stop;
  if (token.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return WaitResult::error;
    // If the stop came after the check above, the callback runs right here and the first poll
    // returns at once.
    on_stop.emplace(token, signal_wake);
  }

  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({wake.get(), POLLIN, 0}); // poll skips a negative descriptor
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  for (;;) {
    int count = ::poll(all.data(), all.size(), poll_timeout(deadline));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return WaitResult::error;
    bool any_ready = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      any_ready = any_ready || all[i].revents != 0;
    }
    // Ready descriptors win over a stop that arrives during the same poll.
    if (any_ready) return WaitResult::ready;
    if (token.stop_requested()) return WaitResult::cancelled;
    if (count == 0) return WaitResult::timeout;
  }
}

} // namespace rt

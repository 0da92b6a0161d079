// Waits that a stop token interrupts at once: sleeps, condition waits and file-descriptor waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <span>
#include <stop_token>

#include <poll.h>

namespace rt {

// A bound on one wait; nothing means "no time limit".
using Timeout = std::optional<std::chrono::milliseconds>;

enum class WaitResult { ready, timeout, cancelled, error };

// What is left of the time until `deadline`, rounded up to whole milliseconds and never below
// zero; nothing without a deadline.
Timeout time_left(const std::optional<std::chrono::steady_clock::time_point>& deadline);

// Sleeps for `duration`. True when the whole time passed, false when a stop cut it short.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token token);

// Waits until `ready()` holds, the stop is requested or the timeout passes, on a condition
// variable whose mutex `lock` holds. Checks `ready()` first, so a satisfied wait never reports a
// stop or a timeout.
template <class Lock, class Pred>
WaitResult wait_on(std::condition_variable_any& cv, Lock& lock, const std::stop_token& token, Timeout timeout,
                   Pred ready) {
  bool met = timeout ? cv.wait_for(lock, token, *timeout, ready) : cv.wait(lock, token, ready);
  if (met) return WaitResult::ready;
  return token.stop_requested() ? WaitResult::cancelled : WaitResult::timeout;
}

// Polls one descriptor for `events` (POLLIN, POLLOUT …). `ready` also covers POLLHUP/POLLERR on
// it (the next read or write tells what happened); `error` means poll itself failed.
WaitResult wait_fd(int fd, short events, std::stop_token token, Timeout timeout = {});

// Polls several descriptors at once; on `ready` their revents say which ones.
WaitResult wait_fds(std::span<pollfd> fds, std::stop_token token, Timeout timeout = {});

} // namespace rt

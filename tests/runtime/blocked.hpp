// Test helpers for waits that a stop must interrupt: find out when a thread is really blocked,
// then measure how long a stop takes to wake it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace rt::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The scheduler state letter of a thread or process ('S' sleeping, 'Z' zombie …); 0 when gone.
inline char proc_state(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

// Waits (up to `limit`) until thread `tid` of this process sleeps in the kernel.
inline bool wait_until_blocked(pid_t tid, std::chrono::milliseconds limit = 5s) {
  auto path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (proc_state(path) == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Generous for a loaded two-core machine, far below any time-out the waits use.
constexpr auto kWakeLimit = 50ms;

// Runs `blocked_wait(token)` on its own thread, requests the stop once that thread is blocked,
// and returns how long the wait took to return after the stop.
template <class F>
std::chrono::milliseconds stop_wake_latency_once(F& blocked_wait) {
  std::stop_source source;
  std::atomic<pid_t> tid{0};
  Clock::time_point woke;
  std::thread waiter([&] {
    tid = ::gettid();
    blocked_wait(source.get_token());
    woke = Clock::now();
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(wait_until_blocked(tid.load()));
  auto stopped = Clock::now();
  source.request_stop();
  waiter.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(woke - stopped);
}

// The best of up to three tries: a busy machine may delay one wake-up now and then, while a wait
// that the stop does not wake fails every try.
template <class F>
std::chrono::milliseconds stop_wake_latency(F&& blocked_wait) {
  auto best = std::chrono::milliseconds::max();
  for (int attempt = 0; attempt < 3 && best >= kWakeLimit; ++attempt) {
    best = std::min(best, stop_wake_latency_once(blocked_wait));
  }
  return best;
}

} // namespace rt::testing

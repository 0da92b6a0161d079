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
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace rt::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The state letter in the text of a /proc stat file; 0 for no text.
inline char state_letter(std::string_view stat) {
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// The scheduler state letter of a thread or process ('S' sleeping, 'Z' zombie …); 0 when gone.
inline char proc_state(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return state_letter(text);
}

// The scheduler state of one thread of this process, read through a descriptor opened once, so
// that it can be watched while the wait under test keeps the process from opening new ones.
class ThreadState {
 public:
  explicit ThreadState(pid_t tid)
      : m_fd(::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ThreadState() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The state letter ('S' sleeping, 'R' running …); 0 when the thread is gone.
  char get() const {
    char buffer[1024];
    ssize_t size = ::pread(m_fd, buffer, sizeof buffer, 0);
    if (size <= 0) return 0;
    return state_letter(std::string_view(buffer, static_cast<std::size_t>(size)));
  }

  // Waits (up to `limit`) until the thread sleeps in the kernel.
  bool wait_until_blocked(std::chrono::milliseconds limit = 5s) const {
    auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      if (get() == 'S') return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int m_fd;
};

// Waits (up to `limit`) until thread `tid` of this process sleeps in the kernel.
inline bool wait_until_blocked(pid_t tid, std::chrono::milliseconds limit = 5s) {
  return ThreadState(tid).wait_until_blocked(limit);
}

// Generous for a loaded two-core machine, far below any time-out the waits use.
constexpr auto kWakeLimit = 50ms;

// Runs `blocked_wait(token)` on its own thread, requests the stop once that thread is blocked,
// and returns how long the wait took to return after the stop. The waiter's state is watched
// through a descriptor opened before `blocked_wait` starts.
template <class F>
std::chrono::milliseconds stop_wake_latency_once(F& blocked_wait) {
  std::stop_source source;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> watched{false}, entered{false};
  Clock::time_point woke;
  std::thread waiter([&] {
    tid = ::gettid();
    watched.wait(false);
    entered = true;
    blocked_wait(source.get_token());
    woke = Clock::now();
  });
  while (tid.load() == 0) std::this_thread::yield();
  ThreadState state(tid.load());
  watched = true;
  watched.notify_one();
  while (!entered.load()) std::this_thread::yield();
  EXPECT_TRUE(state.wait_until_blocked());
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

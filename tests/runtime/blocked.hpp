// Helpers for waits that a stop must interrupt: find out when a thread is really blocked, then
// stop it there (tests check what the wait returned; bench/stop_wake_bench times the wake-up).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace rt::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The time-out given to a wait that only a stop should end: far beyond any delay of a loaded
// machine, so it is reached only when the stop does not wake the wait (a wait that ends
// `cancelled` did so before it). How fast a stop wakes a wait is bench/stop_wake_bench's figure.
constexpr auto kHang = 60s;

// The state letter in the text of a /proc stat file; 0 for no text.
inline char state_letter(std::string_view stat) {
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// The scheduler state letter of a thread or process ('S' sleeping, 'Z' zombie …); 0 when gone,
// also when it goes while read (which a stream would report by throwing).
inline char proc_state(const std::string& stat_path) {
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t size = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return size > 0 ? state_letter(std::string_view(buffer, static_cast<std::size_t>(size))) : 0;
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
  bool wait_until_blocked(std::chrono::milliseconds limit = kHang) const {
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
inline bool wait_until_blocked(pid_t tid, std::chrono::milliseconds limit = kHang) {
  return ThreadState(tid).wait_until_blocked(limit);
}

// Runs `blocked_wait(token)` on its own thread, requests the stop of `source` (whose token that
// is) once that thread sleeps in the kernel, and waits for `blocked_wait` to return. Answers the
// time from the stop request to that return, or nothing when the thread was never seen blocked
// (the stop then came anyway). The waiter's state is watched through a descriptor opened before
// `blocked_wait` starts.
template <class F>
std::optional<Clock::duration> stop_wake_time(F&& blocked_wait, std::stop_source source = {}) {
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
  bool blocked = state.wait_until_blocked(kHang);
  auto stopped = Clock::now();
  source.request_stop();
  waiter.join();
  if (!blocked) return std::nullopt;
  return woke - stopped;
}

// The same for a test, which checks what the wait returned and not how soon: true when the stop
// came while the wait was blocked.
template <class F>
bool stop_once_blocked(F&& blocked_wait) {
  return stop_wake_time(std::forward<F>(blocked_wait)).has_value();
}

} // namespace rt::testing

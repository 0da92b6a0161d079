// The latest value of something that changes, with a version that grows on every set, and a
// wait for the next change.
#pragma once

#include "runtime/received.hpp"
#include "runtime/wait.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <utility>

namespace rt {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : m_value(std::move(initial)) {}

  void set(T value) {
    {
      std::lock_guard lock(m_mutex);
      m_value = std::move(value);
      ++m_version;
    }
    m_cv.notify_all();
  }

  // Publishes `value` only when it differs from the current one, so that waiters wake on a real
  // change alone. True when it was published.
  bool set_if_changed(T value) {
    {
      std::lock_guard lock(m_mutex);
      if (m_value == value) return false;
      m_value = std::move(value);
      ++m_version;
    }
    m_cv.notify_all();
    return true;
  }

  T get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

  Snapshot snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_value, m_version};
  }

  std::uint64_t version() const {
    std::lock_guard lock(m_mutex);
    return m_version;
  }

  // Waits until the version differs from `since_version` and returns the value then current.
  Received<Snapshot> wait_changed(std::uint64_t since_version, std::stop_token token, Timeout timeout = {}) const {
    std::unique_lock lock(m_mutex);
    auto result = wait_on(m_cv, lock, token, timeout, [&] { return m_version != since_version; });
    if (result != WaitResult::ready) {
      return Received<Snapshot>::none(recv_status_of_stop(result == WaitResult::cancelled));
    }
    return Received<Snapshot>::of(Snapshot{m_value, m_version});
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable_any m_cv;
  T m_value;
  std::uint64_t m_version = 0;
};

} // namespace rt

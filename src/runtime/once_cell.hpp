// A value made once on first use: the first caller runs the maker, callers that come meanwhile
// wait for it and all get the same value. If the maker throws, the cell stays empty and the
// next caller tries again.
#pragma once

#include "runtime/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rt {

template <class T>
class OnceCell {
 public:
  template <class F>
  const T& get_or_init(F&& make) {
    return *get_or_init(std::forward<F>(make), std::stop_token{});
  }

  // As above, but a caller that waits for another caller's maker gives up on a stop of `token`
  // or after `timeout`, and then gets nullptr. A maker is never interrupted: one that can take
  // long should watch the token itself (and throw to leave the cell empty).
  template <class F>
  const T* get_or_init(F&& make, std::stop_token token, Timeout timeout = {}) {
    std::unique_lock lock(m_mutex);
    if (wait_on(m_cv, lock, token, timeout, [&] { return !m_making; }) != WaitResult::ready) return nullptr;
    if (m_value) return &*m_value;
    m_making = true;
    lock.unlock();
    try {
      T made = std::forward<F>(make)();
      lock.lock();
      m_value.emplace(std::move(made));
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      m_making = false;
      m_cv.notify_all();
      throw;
    }
    m_making = false;
    m_cv.notify_all();
    return &*m_value;
  }

  // The value if it was made already, else nullptr; never waits for a maker.
  const T* get() const {
    std::lock_guard lock(m_mutex);
    return m_value ? &*m_value : nullptr;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable_any m_cv;
  std::optional<T> m_value;
  bool m_making = false;
};

} // namespace rt

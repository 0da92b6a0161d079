// An ordered queue between threads: any number of senders, receivers take values in the order
// they were sent. After close() sends are refused and receivers drain what is left.
#pragma once

#include "runtime/received.hpp"
#include "runtime/wait.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

namespace rt {

template <class T>
class Channel {
 public:
  // False once the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return false;
      m_queue.push_back(std::move(value));
    }
    m_cv.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_cv.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }

  // The next value; `closed` once the channel is closed and empty.
  Received<T> recv(std::stop_token token, Timeout timeout = {}) {
    std::unique_lock lock(m_mutex);
    auto result = wait_on(m_cv, lock, token, timeout, [&] { return !m_queue.empty() || m_closed; });
    if (result != WaitResult::ready) return Received<T>::none(recv_status_of_stop(result == WaitResult::cancelled));
    return pop();
  }

  // The next value without waiting; `timeout` when none is queued yet.
  Received<T> try_recv() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty() && !m_closed) return Received<T>::none(RecvStatus::timeout);
    return pop();
  }

  std::size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
  }

 private:
  Received<T> pop() {
    if (m_queue.empty()) return Received<T>::none(RecvStatus::closed);
    Received<T> got = Received<T>::of(std::move(m_queue.front()));
    m_queue.pop_front();
    return got;
  }

  mutable std::mutex m_mutex;
  std::condition_variable_any m_cv;
  std::deque<T> m_queue;
  bool m_closed = false;
};

} // namespace rt

// A value written once and read by any number of waiters. Each waiter gets its own copy; every
// waiter learns when the writer went away without writing.
#pragma once

#include "runtime/received.hpp"
#include "runtime/wait.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rt {

namespace detail {

template <class T>
struct SharedCellState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool writer_done = false;  // written, or the writer is gone
};

} // namespace detail

template <class T>
class SharedCellWriter {
 public:
  explicit SharedCellWriter(std::shared_ptr<detail::SharedCellState<T>> state) : m_state(std::move(state)) {}
  SharedCellWriter(SharedCellWriter&&) noexcept = default;
  SharedCellWriter& operator=(SharedCellWriter&& other) noexcept {
    if (this != &other) {
      give_up();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~SharedCellWriter() { give_up(); }

  // Stores the value and wakes every waiter. False when it was written before.
  bool write(T value) {
    if (!m_state) return false;
    std::unique_lock lock(m_state->mutex);
    if (m_state->writer_done) return false;
    m_state->value.emplace(std::move(value));
    m_state->writer_done = true;
    lock.unlock();
    m_state->cv.notify_all();
    return true;
  }

 private:
  void give_up() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->writer_done = true;
    }
    m_state->cv.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::SharedCellState<T>> m_state;
};

// A waiter's handle; copy it for every further waiter.
template <class T>
class SharedCellReader {
 public:
  explicit SharedCellReader(std::shared_ptr<detail::SharedCellState<T>> state) : m_state(std::move(state)) {}

  // A copy of the value once it is written; `sender_gone` when the writer went away without one.
  Received<T> wait(std::stop_token token, Timeout timeout = {}) const {
    std::unique_lock lock(m_state->mutex);
    auto result = wait_on(m_state->cv, lock, token, timeout, [&] { return m_state->writer_done; });
    if (result != WaitResult::ready) return Received<T>::none(recv_status_of_stop(result == WaitResult::cancelled));
    if (!m_state->value) return Received<T>::none(RecvStatus::sender_gone);
    return Received<T>::of(*m_state->value);
  }

  friend bool operator==(const SharedCellReader& a, const SharedCellReader& b) { return a.m_state == b.m_state; }

 private:
  std::shared_ptr<detail::SharedCellState<T>> m_state;
};

// Makes a writer and a first reader: `auto [writer, reader] = rt::shared_cell<T>();`
template <class T>
std::pair<SharedCellWriter<T>, SharedCellReader<T>> shared_cell() {
  auto state = std::make_shared<detail::SharedCellState<T>>();
  return {SharedCellWriter<T>(state), SharedCellReader<T>(state)};
}

} // namespace rt

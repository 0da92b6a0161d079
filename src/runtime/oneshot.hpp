// A single value handed from one sender to one receiver. The receiver learns whether it got the
// value, timed out, was stopped, or whether the sender went away without sending.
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
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_done = false; // sent, or the sender is gone
  bool receiver_gone = false;
};

} // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      give_up();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneShotSender() { give_up(); }

  // Hands over the value. False when it was sent before or the receiver is gone.
  bool send(T value) {
    if (!m_state) return false;
    std::unique_lock lock(m_state->mutex);
    if (m_state->sender_done || m_state->receiver_gone) return false;
    m_state->value.emplace(std::move(value));
    m_state->sender_done = true;
    lock.unlock();
    m_state->cv.notify_all();
    return true;
  }

  bool receiver_gone() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
  }

 private:
  void give_up() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->sender_done = true;
    }
    m_state->cv.notify_all();
    m_state.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~OneShotReceiver() { leave(); }

  // Waits for the value. After the value was taken once, later waits say `sender_gone`.
  Received<T> wait(std::stop_token token, Timeout timeout = {}) {
    if (!m_state) return Received<T>::none(RecvStatus::sender_gone);
    std::unique_lock lock(m_state->mutex);
    auto result = wait_on(m_state->cv, lock, token, timeout, [&] { return m_state->sender_done; });
    if (result != WaitResult::ready) return Received<T>::none(recv_status_of_stop(result == WaitResult::cancelled));
    return take(lock);
  }

  // The value if it has arrived, else why not (`timeout` meaning "not yet").
  Received<T> try_recv() {
    if (!m_state) return Received<T>::none(RecvStatus::sender_gone);
    std::unique_lock lock(m_state->mutex);
    if (!m_state->sender_done) return Received<T>::none(RecvStatus::timeout);
    return take(lock);
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (!m_state->value) return Received<T>::none(RecvStatus::sender_gone);
    Received<T> got = Received<T>::of(std::move(*m_state->value));
    m_state->value.reset();
    return got;
  }

  void leave() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->mutex);
      m_state->receiver_gone = true;
    }
    m_state.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
};

// Makes a connected pair: `auto [tx, rx] = rt::oneshot<T>();`
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace rt

/*
 * Keeps the lock as a flag under a briefly held mutex, so waiting for it can end on a stop or
 * timeout; a guard's end clears it and wakes one waiter.
 */
#include "runtime/cancellable_mutex.hpp"

namespace rt {

void CancellableMutex::Guard::unlock() {
  // The owner is cleared first, so a second unlock or the destructor releases nothing.
  if (m_owner) std::exchange(m_owner, nullptr)->release();
}

std::optional<CancellableMutex::Guard> CancellableMutex::lock(std::stop_token token, Timeout timeout) {
  std::unique_lock lock(m_mutex);
  if (wait_on(m_cv, lock, token, timeout, [&] { return !m_locked; }) != WaitResult::ready) return std::nullopt;
  m_locked = true;
  return Guard(this);
}

std::optional<CancellableMutex::Guard> CancellableMutex::try_lock() {
  std::lock_guard lock(m_mutex);
  if (m_locked) return std::nullopt;
  m_locked = true;
  return Guard(this);
}

void CancellableMutex::release() {
  {
    std::lock_guard lock(m_mutex);
    m_locked = false;
  }
  m_cv.notify_one();
}

} // namespace rt

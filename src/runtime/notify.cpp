/*
 * Keeps the wake-up as a flag that is set, tested and cleared under one mutex.
 */
#include "runtime/notify.hpp"

namespace rt {

void Notify::notify_one() {
  {
    std::lock_guard lock(m_mutex);
    m_permit = true;
  }
  m_cv.notify_one();
}

WaitResult Notify::wait(std::stop_token token, Timeout timeout) {
  std::unique_lock lock(m_mutex);
  WaitResult result = wait_on(m_cv, lock, token, timeout, [&] { return m_permit; });
  // Cleared before the lock is released, so one permit cannot satisfy two waiters.
  if (result == WaitResult::ready) m_permit = false;
  return result;
}

} // namespace rt

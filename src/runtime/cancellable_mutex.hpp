// A lock for sections that wait inside (on the network, a child, a user): acquiring it can be
// stopped and bounded, unlike std::mutex.
#pragma once

#include "runtime/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rt {

class CancellableMutex {
 public:
  // Holds the lock until it is destroyed or unlock() is called.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        m_owner = std::exchange(other.m_owner, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class CancellableMutex;
    explicit Guard(CancellableMutex* owner) : m_owner(owner) {}
    CancellableMutex* m_owner;
  };

  // The guard, or nothing when the stop came or the timeout passed first.
  std::optional<Guard> lock(std::stop_token token, Timeout timeout = {});
  std::optional<Guard> try_lock();

 private:
  void release();

  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_locked = false;
};

} // namespace rt

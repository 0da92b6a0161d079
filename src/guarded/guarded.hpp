// Data behind its own mutex, for the shared state objects (which the registry makes in place and
// never moves).
#pragma once

#include <mutex>
#include <utility>

namespace velmo {

// `T` reachable only while its mutex is held.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

   private:
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
  };

  Guarded() = default;
  explicit Guarded(T value) : m_value(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the mutex until the answer is dropped.
  Locked lock() { return Locked(m_mutex, m_value); }

 private:
  std::mutex m_mutex;
  T m_value{};
};

}  // namespace velmo

// Data behind its own mutex, for the shared state objects. The registry takes state objects by
// value, so both types here can be moved while nobody uses them yet: the data moves, and the
// new object gets a fresh, unlocked mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace velmo {

// A mutex that guards no data of its own (a store's lock over a file, say).
class Mutex : public std::mutex {
 public:
  Mutex() = default;
  Mutex(Mutex&&) noexcept : std::mutex() {}
  Mutex& operator=(Mutex&&) = delete;
};

// An atomic value; a move copies the value it holds.
template <class T>
class Atomic : public std::atomic<T> {
 public:
  Atomic() : std::atomic<T>(T{}) {}
  explicit Atomic(T value) : std::atomic<T>(value) {}
  Atomic(Atomic&& other) noexcept : std::atomic<T>(other.load()) {}
  Atomic& operator=(Atomic&&) = delete;
};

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
  Guarded(Guarded&& other) noexcept : m_value(std::move(other.m_value)) {}
  Guarded& operator=(Guarded&&) = delete;

  // Holds the mutex until the answer is dropped.
  Locked lock() { return Locked(m_mutex, m_value); }

 private:
  std::mutex m_mutex;
  T m_value{};
};

}  // namespace velmo

// What a receiving wait of the sync primitives returns: a value, or why there is none.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

namespace rt {

// `closed`: nothing more will ever come. For a OneShot that means the sender went away without
// sending (`sender_gone` names the same state); for a Channel, closed and drained.
enum class RecvStatus { value, timeout, cancelled, closed, sender_gone = closed };

template <class T>
class Received {
 public:
  static Received of(T value) { return Received(RecvStatus::value, std::move(value)); }
  static Received none(RecvStatus status) {
    assert(status != RecvStatus::value && "a value status needs a value");
    return Received(status, std::nullopt);
  }

  RecvStatus status() const { return m_status; }
  bool has_value() const { return m_status == RecvStatus::value; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(m_value && "value() of an empty receive");
    return *m_value;
  }
  T&& value() && {
    assert(m_value && "value() of an empty receive");
    return std::move(*m_value);
  }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

 private:
  Received(RecvStatus status, std::optional<T> value) : m_status(status), m_value(std::move(value)) {}

  RecvStatus m_status;
  std::optional<T> m_value;
};

// The status a failed condition wait maps to.
inline RecvStatus recv_status_of_stop(bool stop_requested) {
  return stop_requested ? RecvStatus::cancelled : RecvStatus::timeout;
}

} // namespace rt

// A keep-awake hold for tests: it counts the calls that take it, tells whether it is held now,
// and can be made to fail.
#pragma once

#include "common/result.hpp"
#include "platform/keep_awake.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace velmo::testing {

class FakeKeepAwake : public platform::KeepAwake {
 public:
  Status acquire() override {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    ++m_taken;
    m_held = true;
    return {};
  }
  void release() override {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  bool held() const override {
    std::lock_guard lock(m_mutex);
    return m_held;
  }
  int taken() const {
    std::lock_guard lock(m_mutex);
    return m_taken;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(text);
  }

 private:
  mutable std::mutex m_mutex;
  bool m_held = false;
  int m_taken = 0;
  std::optional<std::string> m_failure;
};

}  // namespace velmo::testing

// A wake-up signal with one stored permit: a notify with nobody waiting is kept for the next
// wait; several notifies before a wait count as one.
#pragma once

#include "runtime/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace rt {

class Notify {
 public:
  void notify_one();
  // Takes the permit, waiting for one if none is stored.
  WaitResult wait(std::stop_token token, Timeout timeout = {});

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_permit = false;
};

} // namespace rt

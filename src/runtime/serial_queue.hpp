// Jobs of one owner run one after another, in the order they were posted, on the pool (ordered
// background writes). At most one pool thread works for a queue at a time.
#pragma once

#include "runtime/wait.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace rt {

namespace detail {
struct SerialQueueState;
}

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  // Waits until the jobs already posted have run (unless called from one of them), so jobs may
  // use the members of an owner that declares the queue after them.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // An exception escaping a job is reported on standard error; the next job still runs.
  void post(std::move_only_function<void()> job);

  // Waits until every job posted so far has run. True when drained. Jobs left waiting because
  // no pool thread could be started are run here, on the caller's thread, in order.
  bool wait_idle(std::stop_token token, Timeout timeout = {});

 private:
  std::shared_ptr<detail::SerialQueueState> m_state;
};

} // namespace rt

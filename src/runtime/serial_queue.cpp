#include "runtime/serial_queue.hpp"

#include "runtime/task.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace rt {

namespace detail {

struct SerialQueueState {
  std::string name;
  std::mutex mutex;
  std::condition_variable_any idle_cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool running = false; // a pool thread is draining the jobs
  std::thread::id runner;
};

} // namespace detail

namespace {

void run_job(const std::string& queue, std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    fmt::print(stderr, "queue {}: a job failed: {}\n", queue, e.what());
  } catch (...) {
    fmt::print(stderr, "queue {}: a job failed\n", queue);
  }
}

void drain(const std::shared_ptr<detail::SerialQueueState>& state) {
  for (;;) {
    std::unique_lock lock(state->mutex);
    if (state->jobs.empty()) {
      state->running = false;
      state->runner = {};
      lock.unlock();
      state->idle_cv.notify_all();
      return;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->runner = std::this_thread::get_id();
    lock.unlock();
    run_job(state->name, job);
  }
}

} // namespace

SerialQueue::SerialQueue(std::string name) : m_state(std::make_shared<detail::SerialQueueState>()) {
  m_state->name = std::move(name);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->runner == std::this_thread::get_id()) return;
  }
  wait_idle({});
}

void SerialQueue::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->jobs.push_back(std::move(job));
    if (m_state->running) return;
    m_state->running = true;
  }
  spawn_detached(m_state->name, [state = m_state] { drain(state); });
}

bool SerialQueue::wait_idle(std::stop_token token, Timeout timeout) {
  std::unique_lock lock(m_state->mutex);
  auto idle = [&] { return !m_state->running && m_state->jobs.empty(); };
  return wait_on(m_state->idle_cv, lock, token, timeout, idle) == WaitResult::ready;
}

} // namespace rt

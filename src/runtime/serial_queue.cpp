// The serial queue's jobs run on one pool thread at a time; when no thread can be started they
// wait, and a caller that waits for them runs them itself.
#include "runtime/serial_queue.hpp"

#include "runtime/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace rt {

namespace detail {

struct SerialQueueState {
  std::string name;
  std::mutex mutex;
  std::condition_variable_any idle_cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool running = false; // a thread is draining the jobs
  bool start_failure_told = false;
  std::thread::id runner;
};

} // namespace detail

namespace {

using State = detail::SerialQueueState;
using Clock = std::chrono::steady_clock;

void run_job(const std::string& queue, std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    fmt::print(stderr, "queue {}: a job failed: {}\n", queue, e.what());
  } catch (...) {
    fmt::print(stderr, "queue {}: a job failed\n", queue);
  }
}

// Runs the jobs in order until none is left, the stop is requested or the deadline passes; the
// caller has set `running`.
void drain(const std::shared_ptr<State>& state, const std::stop_token& token = {},
           std::optional<Clock::time_point> deadline = {}) {
  for (;;) {
    std::unique_lock lock(state->mutex);
    bool give_up = token.stop_requested() || (deadline && Clock::now() >= *deadline);
    if (state->jobs.empty() || give_up) {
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

// Hands the draining to a pool thread; the caller has set `running`. When no thread can be had,
// `running` is cleared again and the jobs wait for the next post, or for wait_idle or the
// destructor to run them on their own thread.
void start_runner(const std::shared_ptr<State>& state) {
  if (detail::submit_to_pool(Executor::blocking, state->name, [state] { drain(state); })) return;
  bool tell;
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    tell = !std::exchange(state->start_failure_told, true);
  }
  state->idle_cv.notify_all();
  if (tell) fmt::print(stderr, "очередь {}: не удалось запустить поток, задания ждут\n", state->name);
}

} // namespace

SerialQueue::SerialQueue(std::string name) : m_state(std::make_shared<State>()) { m_state->name = std::move(name); }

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
  start_runner(m_state);
}

bool SerialQueue::wait_idle(std::stop_token token, Timeout timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  std::unique_lock lock(m_state->mutex);
  if (!m_state->running && !m_state->jobs.empty()) {
    // Jobs that no pool thread took: this caller waits for them anyway, so it runs them.
    m_state->running = true;
    lock.unlock();
    drain(m_state, token, deadline);
    lock.lock();
  }
  auto idle = [&] { return !m_state->running && m_state->jobs.empty(); };
  return wait_on(m_state->idle_cv, lock, token, time_left(deadline), idle) == WaitResult::ready;
}

} // namespace rt

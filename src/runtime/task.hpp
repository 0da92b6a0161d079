// Tasks: functions run on a bounded elastic thread pool (or on the executor for CPU-heavy work),
// with a handle that can stop and join them and that tells apart a value, an error, a
// cancellation and an escaped exception.
#pragma once

#include "common/result.hpp"
#include "runtime/received.hpp"
#include "runtime/wait.hpp"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace rt {

// Thrown by code that gives up because its stop token was requested; the task then ends as
// `cancelled` (see spawn).
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

enum class OutcomeKind { value, error, cancelled, failed };

// How a task ended. error_text() is the returned error for `error`, the exception's what() for
// `failed`, and the error or exception text that came with a cancellation for `cancelled`.
template <class T>
class Outcome {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  static Outcome from_value(Stored value) { return Outcome(OutcomeKind::value, std::move(value), {}); }
  static Outcome from_problem(OutcomeKind kind, std::string text) {
    assert(kind != OutcomeKind::value && "a problem outcome needs a problem kind");
    return Outcome(kind, std::nullopt, std::move(text));
  }
  static Outcome from_value() requires std::is_void_v<T> { return from_value(std::monostate{}); }

  OutcomeKind kind() const { return m_kind; }
  bool ok() const { return m_kind == OutcomeKind::value; }
  const std::string& error_text() const { return m_text; }

  template <class U = T>
    requires(!std::is_void_v<U>)
  U& value() & {
    assert(m_value && "value() of an outcome that holds no value");
    return *m_value;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U& value() const& {
    assert(m_value && "value() of an outcome that holds no value");
    return *m_value;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U&& value() && {
    assert(m_value && "value() of an outcome that holds no value");
    return std::move(*m_value);
  }

 private:
  Outcome(OutcomeKind kind, std::optional<Stored> value, std::string text)
      : m_kind(kind), m_value(std::move(value)), m_text(std::move(text)) {}

  OutcomeKind m_kind;
  std::optional<Stored> m_value;
  std::string m_text;
};

// Where a task runs. `blocking`: the pool for work that may block for a while (file and network
// I/O, a short child process), which grows up to a limit of threads and queues work beyond it.
// `cpu`: a fixed number of threads, one per CPU this process may use, for work that keeps a CPU
// busy (walks, searches). `long_wait`: a thread of its own for each task that waits for a long
// time (a child's whole life, a model's stream, a timer loop), counted apart from the blocking
// pool and not capped by it, so that long waits never take the threads that short jobs need.
enum class Executor { blocking, cpu, long_wait };

namespace detail {

// Hands a job to an idle thread of the executor, or starts a new thread for it, or (at the
// executor's limit) queues it to run, in order, once a thread is free. The thread takes `name`
// (cut to 15 bytes) while it runs the job. False when no thread could be started and none exists
// that would take the job later (the job is dropped unrun).
bool submit_to_pool(Executor executor, std::string name, std::move_only_function<void()> job);

// For tests: while set, a submission for which `refuse(name)` is true fails as if no thread
// could be started. An empty function removes it.
void set_submit_refusal(std::function<bool(std::string_view name)> refuse);

template <class T>
struct TaskState {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable_any done_cv;
  std::optional<Outcome<T>> outcome;
  std::move_only_function<void(Outcome<T>)> on_done; // takes the outcome in place of a join
  bool ended = false;
  bool joined = false;

  void finish(Outcome<T> result) {
    std::move_only_function<void(Outcome<T>)> then;
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (on_done) {
        then = std::move(on_done);
        joined = true;
      } else {
        outcome.emplace(std::move(result));
      }
    }
    done_cv.notify_all();
    if (then) then(std::move(result));
  }
};

template <class R>
struct TaskValue {
  using type = R;
};
template <class U>
struct TaskValue<velmo::Result<U>> {
  using type = U;
};

template <class F>
decltype(auto) call_task_fn(F& fn, const std::stop_token& token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return fn(token);
  } else {
    return fn();
  }
}

template <class F>
using task_return_t = decltype(call_task_fn(std::declval<F&>(), std::declval<const std::stop_token&>()));

template <class T, class F>
Outcome<T> run_task(F& fn, const std::stop_token& token) {
  using R = task_return_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      call_task_fn(fn, token);
      return Outcome<T>::from_value();
    } else if constexpr (std::is_same_v<R, velmo::Result<T>>) {
      R result = call_task_fn(fn, token);
      if (!result) {
        auto kind = token.stop_requested() ? OutcomeKind::cancelled : OutcomeKind::error;
        return Outcome<T>::from_problem(kind, std::move(result).error());
      }
      if constexpr (std::is_void_v<T>) {
        return Outcome<T>::from_value();
      } else {
        return Outcome<T>::from_value(std::move(result).value());
      }
    } else {
      return Outcome<T>::from_value(call_task_fn(fn, token));
    }
  } catch (const Cancelled& e) {
    auto kind = token.stop_requested() ? OutcomeKind::cancelled : OutcomeKind::failed;
    return Outcome<T>::from_problem(kind, e.what());
  } catch (const std::exception& e) {
    return Outcome<T>::from_problem(OutcomeKind::failed, e.what());
  } catch (...) {
    return Outcome<T>::from_problem(OutcomeKind::failed, "unknown exception");
  }
}

} // namespace detail

// The handle of a spawned task. Dropping it detaches: the task keeps running to its end.
template <class T>
class Task {
 public:
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}

  // Blocks until the task ends and returns how it ended. Call it once.
  Outcome<T> join() { return std::move(join(std::stop_token{})).value(); }

  // Waits until the task ends, a stop of `token` or the timeout. Only a wait that got the outcome
  // counts as the one join; after a stop or a timeout the task runs on (request_stop() is what
  // ends it) and can be joined again.
  Received<Outcome<T>> join(std::stop_token token, Timeout timeout = {}) {
    std::unique_lock lock(m_state->mutex);
    assert(!m_state->joined && "a task is joined once");
    assert(!m_state->on_done && "a task handed to on_done is not joined");
    auto result = wait_on(m_state->done_cv, lock, token, timeout, [&] { return m_state->outcome.has_value(); });
    if (result != WaitResult::ready) {
      return Received<Outcome<T>>::none(recv_status_of_stop(result == WaitResult::cancelled));
    }
    m_state->joined = true;
    return Received<Outcome<T>>::of(std::move(*m_state->outcome));
  }

  // Waits up to `timeout` for the task to end; true when it has (join() then returns at once).
  bool join_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->done_cv.wait_for(lock, timeout, [&] { return m_state->ended; });
  }

  bool done() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->ended;
  }

  // Hands the outcome to `then` in place of a join, so that nothing has to wait for the task:
  // `then` runs on the task's thread as it ends, or at once on the caller's when it has ended
  // already. Call it once, and never together with join().
  void on_done(std::move_only_function<void(Outcome<T>)> then) {
    std::unique_lock lock(m_state->mutex);
    assert(!m_state->joined && !m_state->on_done && "a task's outcome is taken once");
    if (!m_state->outcome) {
      m_state->on_done = std::move(then);
      return;
    }
    m_state->joined = true;
    Outcome<T> outcome = std::move(*m_state->outcome);
    lock.unlock();
    then(std::move(outcome));
  }

  void request_stop() { m_state->stop.request_stop(); }
  std::stop_token stop_token() const { return m_state->stop.get_token(); }

 private:
  std::shared_ptr<detail::TaskState<T>> m_state;
};

namespace detail {

template <class F>
auto spawn_on(Executor executor, std::string name, F&& fn) {
  using Fn = std::decay_t<F>;
  using T = typename TaskValue<task_return_t<Fn>>::type;
  auto state = std::make_shared<TaskState<T>>();
  bool started = submit_to_pool(executor, std::move(name), [state, fn = Fn(std::forward<F>(fn))]() mutable {
    state->finish(run_task<T>(fn, state->stop.get_token()));
  });
  if (!started) state->finish(Outcome<T>::from_problem(OutcomeKind::failed, "cannot start a thread"));
  return Task<T>(std::move(state));
}

} // namespace detail

// Runs `fn(std::stop_token)` (or `fn()`) on the blocking pool and returns its handle.
//  - fn returns void            -> Task<void>
//  - fn returns velmo::Result<U> -> Task<U> (velmo::Status -> Task<void>); an error is `error`
//  - fn returns anything else R -> Task<R>
// The outcome is `cancelled` when stop was requested before the task ended and fn then either
// threw rt::Cancelled or returned an error. A task that returns normally after a stop ends with
// its value (for a void task: `value`). Any exception escaping fn makes the outcome `failed` with
// its what() text; it never ends the process. rt::Cancelled thrown without a stop is `failed`.
//
// The pool runs at most pool_stats().limit threads (8 per usable CPU, at least 64); further
// tasks wait in order for a thread to come free. So a pool task never waits for another pool
// task (run the work inline: run_inline), and a task that waits for a long time — a child's
// whole life, a stream, a run's end, a timer loop — goes to spawn_long instead.
template <class F>
auto spawn(std::string name, F&& fn) {
  return detail::spawn_on(Executor::blocking, std::move(name), std::forward<F>(fn));
}

// spawn for a task that waits for a long time: it runs on a thread of its own (an idle one of
// its kind is reused), counted apart from the blocking pool, whose cap it neither takes from nor
// waits for.
template <class F>
auto spawn_long(std::string name, F&& fn) {
  return detail::spawn_on(Executor::long_wait, std::move(name), std::forward<F>(fn));
}

template <class F>
void spawn_long_detached(std::string name, F&& fn) {
  (void)spawn_long(std::move(name), std::forward<F>(fn));
}

// Runs `fn(std::stop_token)` (or `fn()`) on the calling thread with `token` and tells how it
// ended, by the same rules as a spawned task's outcome: for work that a caller would otherwise
// spawn and then wait for.
template <class F>
auto run_inline(F&& fn, const std::stop_token& token = {}) {
  using Fn = std::remove_reference_t<F>;
  using T = typename detail::TaskValue<detail::task_return_t<Fn>>::type;
  return detail::run_task<T>(fn, token);
}

// A task that has already ended with `outcome`: for an interface that hands out task handles
// when an implementation does its work at once on the caller's thread.
template <class T>
Task<T> finished_task(Outcome<T> outcome) {
  auto state = std::make_shared<detail::TaskState<T>>();
  state->finish(std::move(outcome));
  return Task<T>(std::move(state));
}

// Runs `fn` at once on the calling thread and gives its ended task (see finished_task).
template <class F>
auto run_now(F&& fn) {
  return finished_task(run_inline(std::forward<F>(fn)));
}

// spawn for work that keeps a CPU busy: it runs on the `cpu` executor, one thread per usable CPU,
// so that a large walk or search cannot start more threads than there are CPUs. A CPU task must
// not wait for another CPU task (both may be waiting for the same threads); let a blocking task
// or the caller join them.
template <class F>
auto spawn_cpu(std::string name, F&& fn) {
  return detail::spawn_on(Executor::cpu, std::move(name), std::forward<F>(fn));
}

// spawn without a handle: nobody joins it and nobody can stop it through the pool.
template <class F>
void spawn_detached(std::string name, F&& fn) {
  (void)spawn(std::move(name), std::forward<F>(fn));
}

// An executor's threads, how many of them are idle, the jobs waiting for a thread and the most
// threads it runs (for tests and diagnostics; the long-wait executor's limit is only a guard
// against a runaway).
struct PoolStats {
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t queued = 0;
  std::size_t limit = 0;
};
PoolStats pool_stats(Executor executor = Executor::blocking);

// How long an idle thread of either executor waits for a new job before it ends (default 30 s);
// for tests.
void set_pool_idle_timeout(std::chrono::milliseconds timeout);

// The most threads an executor runs at once; 0 restores the default (blocking: 8 per usable CPU,
// at least 64; cpu: one per usable CPU). For tests. Threads above a lowered limit end once their
// job is done; the blocking pool warns again the first time it reaches a new limit.
void set_pool_limit(std::size_t threads, Executor executor = Executor::blocking);

} // namespace rt

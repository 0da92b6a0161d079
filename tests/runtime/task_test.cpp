/*
 * Exercises the task runtime through what a caller can observe: the outcome of a spawned body and
 * the pool's counters. A body may take a stop token or no argument, and its return value, returned
 * error or escaped exception becomes the outcome that join() hands back. Tests in one process
 * share the pool, so those that depend on its state first wait for earlier threads to go idle or
 * set a limit of their own. Where a task could stay blocked, a bounded join_for comes before the
 * unbounded join(), which turns a stuck task into a failed check.
 */
#include "runtime/task.hpp"

#include "runtime/blocked.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

using namespace std::chrono_literals;
using rt::OutcomeKind;
using rt::RecvStatus;

// Sets the blocking pool's limit for the scope.
struct PoolLimit {
  explicit PoolLimit(std::size_t threads) { rt::set_pool_limit(threads); }
  // Runs even when an ASSERT leaves the test body early, so the limit chosen by one test does not
  // stay in force for the next.
  ~PoolLimit() { rt::set_pool_limit(0); }
};

// Linux lists one directory per thread here, so the count includes the main thread and others that
// do not belong to the pool.
std::size_t threads_of_this_process() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(Task, ReportsValueErrorAndFailure) {
  EXPECT_EQ(rt::spawn("value", [](std::stop_token) { return 42; }).join().value(), 42);

  // The Result returned by the body is unwrapped into the outcome: value() gives the string
  // itself, not a Result inside an outcome.
  auto result_value = rt::spawn("result", [](std::stop_token) -> velmo::Result<std::string> { return "ok"; }).join();
  ASSERT_EQ(result_value.kind(), OutcomeKind::value);
  EXPECT_EQ(result_value.value(), "ok");

  auto error = rt::spawn("error", []() -> velmo::Status { return velmo::fail("диск полон"); }).join();
  EXPECT_EQ(error.kind(), OutcomeKind::error);
  EXPECT_EQ(error.error_text(), "диск полон");

  auto failed = rt::spawn("throws", []() -> int { throw std::runtime_error("index out of range"); }).join();
  EXPECT_EQ(failed.kind(), OutcomeKind::failed);
  EXPECT_EQ(failed.error_text(), "index out of range");

  // An int carries no what() text, so just the kind is checked here.
  auto odd = rt::spawn("throws-int", [] { throw 7; }).join();
  EXPECT_EQ(odd.kind(), OutcomeKind::failed);

  // The process lives on and the pool still works after the escaped exceptions.
  EXPECT_EQ(rt::spawn("after", [] { return 1; }).join().kind(), OutcomeKind::value);
}

// How a task that blocks until stopped ends, by what it does once woken.
TEST(Task, StopEndsBlockedTaskAsCancelledByTheRule) {
  // std::function gives the three different lambdas one type, so they fit in one table.
  struct Case {
    const char* name;
    std::function<velmo::Status(std::stop_token)> body;
    OutcomeKind expected;
  };
  const Case cases[] = {
      {"returns an error", [](std::stop_token t) -> velmo::Status {
         // The sleep's result is dropped on purpose: an ordinary error returned after a stop
         // request is enough to count as cancelled.
         rt::sleep_for(60s, t);
         return velmo::fail("stopped");
       }, OutcomeKind::cancelled},
      {"throws Cancelled", [](std::stop_token t) -> velmo::Status {
         if (!rt::sleep_for(60s, t)) throw rt::Cancelled();
         return {};
       }, OutcomeKind::cancelled},
      {"returns normally", [](std::stop_token t) -> velmo::Status {
         // A stop request alone does not make a task cancelled. This body was woken by it too, yet
         // it returns normally and keeps its value.
         rt::sleep_for(60s, t);
         return {};
       }, OutcomeKind::value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = rt::spawn("stoppable", c.body);
    // Must time out: it shows that the task does not end by itself before the stop is requested.
    EXPECT_FALSE(task.join_for(20ms));
    task.request_stop();
    // Bounded, so that a body which ignores the stop fails here instead of blocking the join()
    // below.
    ASSERT_TRUE(task.join_for(rt::testing::kHang));
    EXPECT_TRUE(task.done());
    EXPECT_EQ(task.join().kind(), c.expected);
  }
}

TEST(Task, CancelledWithoutStopIsAFailure) {
  // The same exception as in the table above, but nobody asked this task to stop, so it counts as
  // a failure and not as a cancellation.
  auto outcome = rt::spawn("liar", [] { throw rt::Cancelled(); }).join();
  EXPECT_EQ(outcome.kind(), OutcomeKind::failed);
}

TEST(Task, JoinGivesUpOnStopOrTimeoutAndTheTaskStaysJoinable) {
  rt::Notify release;
  auto task = rt::spawn("held", [&release] {
    // The empty token means that no stop request can end this wait. It ends by the notify below or
    // after 60 seconds.
    release.wait({}, 60s);
    return 7;
  });
  EXPECT_EQ(task.join({}, 10ms).status(), RecvStatus::timeout);
  // The token belongs to the waiting join, not to the task. Cancelling it ends the wait and leaves
  // the task running, which is why the later join still gets 7.
  EXPECT_TRUE(rt::testing::stop_once_blocked([&task](std::stop_token token) {
    EXPECT_EQ(task.join(token, rt::testing::kHang).status(), RecvStatus::cancelled);
  }));

  release.notify_one();
  auto joined = task.join({}, rt::testing::kHang);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->value(), 7);
}

TEST(Task, DroppedHandleDetaches) {
  auto [tx, rx] = rt::oneshot<int>();
  // The returned handle is a temporary destroyed at the end of this statement, so the 5 received
  // below shows that the body ran without an owner. The lambda is mutable because a captured tx
  // would otherwise be const.
  rt::spawn("detached", [tx = std::move(tx)](std::stop_token) mutable { tx.send(5); });
  auto got = rx.wait({}, rt::testing::kHang);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
}

TEST(Pool, ReusesIdleThreadNamesItAndEndsIdleOnes) {
  // Also true for an empty pool, where both counters are zero.
  auto all_idle = [] {
    auto stats = rt::pool_stats();
    return stats.idle == stats.threads;
  };
  auto wait_all_idle = [&] {
    auto give_up = rt::testing::Clock::now() + rt::testing::kHang;
    while (!all_idle() && rt::testing::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // Asks once more after the loop, so that running out of time is reported as false.
    return all_idle();
  };
  ASSERT_TRUE(wait_all_idle()); // threads of earlier tests in this process have settled

  auto first = rt::spawn("a-rather-long-task-name", [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::pair(std::this_thread::get_id(), std::string(name));
  }).join().value();
  // Linux keeps at most 15 characters of a thread name plus the terminating zero, so the
  // 23-character task name is cut after "long-t".
  EXPECT_EQ(first.second, "a-rather-long-t");

  // Once the thread is back in the pool, the next task runs on it (the most recently idle
  // thread is taken first).
  ASSERT_TRUE(wait_all_idle());
  auto second = rt::spawn("again", [] { return std::this_thread::get_id(); }).join().value();
  EXPECT_EQ(second, first.first);

  rt::set_pool_idle_timeout(20ms);
  auto give_up = rt::testing::Clock::now() + rt::testing::kHang;
  while (rt::pool_stats().threads != 0 && rt::testing::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt::pool_stats().threads, 0u);
}

TEST(Pool, BusyThreadsAreNotReused) {
  std::stop_source hold;
  // The blocker waits on a token from a separate stop source, so the test releases it through hold
  // and not through the task handle.
  auto blocker = rt::spawn("blocker", [token = hold.get_token()] { rt::sleep_for(60s, token); });
  auto other = rt::spawn("other", [] { return 3; });
  ASSERT_TRUE(other.join_for(rt::testing::kHang)) << "a task must not wait for a busy thread";
  EXPECT_EQ(other.join().value(), 3);
  hold.request_stop();
  EXPECT_TRUE(blocker.join_for(rt::testing::kHang));
}

// Far more blocking tasks than the limit: the pool never runs more threads than the limit, the
// rest wait and all of them run, and reaching the limit is told once.
TEST(Pool, ManyBlockingTasksShareABoundedNumberOfThreads) {
  constexpr std::size_t kLimit = 32;
  constexpr int kTasks = 2000;
  PoolLimit limit(kLimit);
  // Taken before the first spawn: the process's threads without those of the pool. Adding the
  // limit to it gives the ceiling for the whole process, which would also expose threads that the
  // pool does not count.
  const std::size_t other_threads = threads_of_this_process() - rt::pool_stats().threads;

  ::testing::internal::CaptureStderr();
  std::vector<rt::Task<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Each body returns its own index, so the join below can tell that a result belongs to the
    // right task.
    tasks.push_back(rt::spawn("sleeper", [i](std::stop_token token) {
      rt::sleep_for(20ms, token);
      return i;
    }));
  }
  std::size_t most_threads = 0, most_pool_threads = 0, most_queued = 0;
  // One deadline shared by the whole loop. With 32 threads, 2000 sleeps of 20 ms take at least 63
  // rounds, about 1.3 seconds, so 60 seconds leaves wide room.
  auto give_up = rt::testing::Clock::now() + 60s;
  for (int i = 0; i < kTasks; ++i) {
    // Samples the thread count while waiting for each task in turn.
    while (!tasks[i].join_for(2ms) && rt::testing::Clock::now() < give_up) {
      auto stats = rt::pool_stats();
      most_threads = std::max(most_threads, threads_of_this_process());
      most_pool_threads = std::max(most_pool_threads, stats.threads);
      most_queued = std::max(most_queued, stats.queued);
    }
    ASSERT_TRUE(tasks[i].done()) << "task " << i << " never ran";
    EXPECT_EQ(tasks[i].join().value(), i);
  }
  EXPECT_LE(most_pool_threads, kLimit);
  EXPECT_LE(most_threads, other_threads + kLimit);
  // Shows that tasks really queued. Without it the two bounds above would also hold for a run that
  // never came near the limit.
  EXPECT_GT(most_queued, 0u);
  // Compares the complete captured text, so a second copy of the message would fail as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "пул потоков: достигнут предел числа потоков (32), задачи ждут очереди\n");
}

TEST(Pool, AtTheLimitTasksWaitTheirTurnInOrder) {
  PoolLimit limit(1);
  rt::Notify release;
  // Takes the single allowed thread, which forces the three tasks spawned below into the queue.
  auto holder = rt::spawn("holder", [&release] { release.wait({}, 60s); });
  std::mutex mutex;
  std::vector<int> order;
  std::vector<rt::Task<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(rt::spawn("waiting", [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(rt::pool_stats().threads, 1u) << "idle threads above a lowered limit end at once";
  EXPECT_EQ(rt::pool_stats().queued, 3u);
  EXPECT_FALSE(waiting[0].join_for(10ms));

  release.notify_one();
  for (auto& task : waiting) ASSERT_TRUE(task.join_for(rt::testing::kHang));
  // Read without the mutex, because the joins above have already waited for the tasks that write
  // to it.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(holder.join_for(rt::testing::kHang));
}

TEST(Pool, CpuTasksRunAtMostOnePerUsableCpu) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  // Counts the CPUs this thread is allowed to run on, which can be fewer than the machine has.
  const std::size_t cpus = static_cast<std::size_t>(CPU_COUNT(&mask));
  EXPECT_EQ(rt::pool_stats(rt::Executor::cpu).limit, cpus);

  std::atomic<std::size_t> running{0}, most_running{0};
  std::vector<rt::Task<std::size_t>> tasks;
  // Four tasks per CPU, so there is more work than may run at once.
  for (std::size_t i = 0; i < 4 * cpus; ++i) {
    tasks.push_back(rt::spawn_cpu("walk", [&running, &most_running, i] {
      std::size_t now = ++running;
      std::size_t most = most_running.load();
      // Raises the maximum without a lock. A failed exchange reloads most: with now at 3 and most
      // at 2 it stores 3, but if another thread has stored 4 meanwhile, most becomes 4 and the
      // loop ends.
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      // Keeps the tasks overlapping. If they returned at once, the count might never get near the
      // bound it is meant to test.
      rt::sleep_for(5ms, {});
      --running;
      return i;
    }));
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(tasks[i].join_for(30s));
    EXPECT_EQ(tasks[i].join().value(), i);
  }
  EXPECT_LE(most_running.load(), cpus);
  EXPECT_LE(rt::pool_stats(rt::Executor::cpu).threads, cpus);
}

} // namespace

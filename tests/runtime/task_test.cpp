#include "runtime/task.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/wait.hpp"
#include "runtime/blocked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace {

using namespace std::chrono_literals;
using rt::OutcomeKind;

TEST(Task, ReportsValueErrorAndFailure) {
  EXPECT_EQ(rt::spawn("value", [](std::stop_token) { return 42; }).join().value(), 42);

  auto result_value = rt::spawn("result", [](std::stop_token) -> velmo::Result<std::string> { return "ok"; }).join();
  ASSERT_EQ(result_value.kind(), OutcomeKind::value);
  EXPECT_EQ(result_value.value(), "ok");

  auto error = rt::spawn("error", []() -> velmo::Status { return velmo::fail("диск полон"); }).join();
  EXPECT_EQ(error.kind(), OutcomeKind::error);
  EXPECT_EQ(error.error_text(), "диск полон");

  auto failed = rt::spawn("throws", []() -> int { throw std::runtime_error("index out of range"); }).join();
  EXPECT_EQ(failed.kind(), OutcomeKind::failed);
  EXPECT_EQ(failed.error_text(), "index out of range");

  auto odd = rt::spawn("throws-int", [] { throw 7; }).join();
  EXPECT_EQ(odd.kind(), OutcomeKind::failed);

  // The process lives on and the pool still works after the escaped exceptions.
  EXPECT_EQ(rt::spawn("after", [] { return 1; }).join().kind(), OutcomeKind::value);
}

// How a task that blocks until stopped ends, by what it does once woken.
TEST(Task, StopEndsBlockedTaskAsCancelledByTheRule) {
  struct Case {
    const char* name;
    std::function<velmo::Status(std::stop_token)> body;
    OutcomeKind expected;
  };
  const Case cases[] = {
      {"returns an error", [](std::stop_token t) -> velmo::Status {
         rt::sleep_for(60s, t);
         return velmo::fail("stopped");
       }, OutcomeKind::cancelled},
      {"throws Cancelled", [](std::stop_token t) -> velmo::Status {
         if (!rt::sleep_for(60s, t)) throw rt::Cancelled();
         return {};
       }, OutcomeKind::cancelled},
      {"returns normally", [](std::stop_token t) -> velmo::Status {
         rt::sleep_for(60s, t);
         return {};
       }, OutcomeKind::value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = rt::spawn("stoppable", c.body);
    EXPECT_FALSE(task.join_for(20ms));
    task.request_stop();
    ASSERT_TRUE(task.join_for(5s));
    EXPECT_TRUE(task.done());
    EXPECT_EQ(task.join().kind(), c.expected);
  }
}

TEST(Task, CancelledWithoutStopIsAFailure) {
  auto outcome = rt::spawn("liar", [] { throw rt::Cancelled(); }).join();
  EXPECT_EQ(outcome.kind(), OutcomeKind::failed);
}

TEST(Task, DroppedHandleDetaches) {
  auto [tx, rx] = rt::oneshot<int>();
  rt::spawn("detached", [tx = std::move(tx)](std::stop_token) mutable { tx.send(5); });
  auto got = rx.wait({}, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
}

TEST(Pool, ReusesIdleThreadNamesItAndEndsIdleOnes) {
  auto all_idle = [] {
    auto stats = rt::pool_stats();
    return stats.idle == stats.threads;
  };
  auto wait_all_idle = [&] {
    auto give_up = rt::testing::Clock::now() + 5s;
    while (!all_idle() && rt::testing::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return all_idle();
  };
  ASSERT_TRUE(wait_all_idle()); // threads of earlier tests in this process have settled

  auto first = rt::spawn("a-rather-long-task-name", [] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::pair(std::this_thread::get_id(), std::string(name));
  }).join().value();
  EXPECT_EQ(first.second, "a-rather-long-t");

  // Once the thread is back in the pool, the next task runs on it (the most recently idle
  // thread is taken first).
  ASSERT_TRUE(wait_all_idle());
  auto second = rt::spawn("again", [] { return std::this_thread::get_id(); }).join().value();
  EXPECT_EQ(second, first.first);

  rt::set_pool_idle_timeout(20ms);
  auto give_up = rt::testing::Clock::now() + 5s;
  while (rt::pool_stats().threads != 0 && rt::testing::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt::pool_stats().threads, 0u);
}

TEST(Pool, BusyThreadsAreNotReused) {
  std::stop_source hold;
  auto blocker = rt::spawn("blocker", [token = hold.get_token()] { rt::sleep_for(60s, token); });
  auto other = rt::spawn("other", [] { return 3; });
  ASSERT_TRUE(other.join_for(5s)) << "a task must not wait for a busy thread";
  EXPECT_EQ(other.join().value(), 3);
  hold.request_stop();
  EXPECT_TRUE(blocker.join_for(5s));
}

} // namespace

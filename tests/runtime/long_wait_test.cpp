// Long waits beside the blocking pool: spawn_long, run_inline and a task's on_done.
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace long_wait_tests {
namespace {

using namespace std::chrono_literals;
using rt::OutcomeKind;

constexpr auto kHang = 60s;

TEST(LongWait, RunsWhileEveryPoolThreadIsTaken) {
  rt::set_pool_limit(1);
  rt::Notify release;
  rt::Notify held;
  rt::spawn_detached("hold", [&] {
    held.notify_one();
    (void)release.wait({}, kHang);
  });
  ASSERT_EQ(held.wait({}, kHang), rt::WaitResult::ready);

  // A pool job queues behind the held thread; a long wait does not.
  auto queued = rt::spawn("queued", [] { return 1; });
  auto waiting = rt::spawn_long("long", [](std::stop_token stop) {
    return rt::sleep_for(kHang, stop) ? std::string("slept") : std::string("stopped");
  });
  waiting.request_stop();
  auto outcome = waiting.join({}, kHang);
  ASSERT_TRUE(outcome.has_value()) << "the long wait never ran";
  EXPECT_EQ(outcome->value(), "stopped");
  EXPECT_FALSE(queued.done());

  release.notify_one();
  EXPECT_EQ(queued.join().value(), 1);
  rt::set_pool_limit(0);
}

TEST(LongWait, OnDoneTakesTheOutcomeWhetherTheTaskHasEndedOrNot) {
  // Not ended yet: the step runs on the task's thread as it ends.
  rt::Notify go;
  auto pending = rt::spawn_long("pending", [&] {
    (void)go.wait({}, kHang);
    return std::string("поздно");
  });
  auto [tx, rx] = rt::oneshot<std::string>();
  pending.on_done([tx = std::move(tx)](rt::Outcome<std::string> outcome) mutable { tx.send(std::move(outcome).value()); });
  EXPECT_FALSE(pending.done());
  go.notify_one();
  auto later = rx.wait({}, kHang);
  ASSERT_TRUE(later.has_value()) << "the step never ran";
  EXPECT_EQ(later.value(), "поздно");
  EXPECT_TRUE(pending.done());

  // Already ended: the step runs at once on the caller's thread.
  auto ended = rt::run_now([]() -> velmo::Result<int> { return velmo::fail("нет"); });
  std::thread::id ran_on;
  OutcomeKind kind = OutcomeKind::value;
  ended.on_done([&](rt::Outcome<int> outcome) {
    ran_on = std::this_thread::get_id();
    kind = outcome.kind();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(kind, OutcomeKind::error);
}

TEST(LongWait, RunInlineGivesTheOutcomeASpawnedTaskWould) {
  EXPECT_EQ(rt::run_inline([] { return 7; }).value(), 7);
  EXPECT_EQ(rt::run_inline([]() -> int { throw std::runtime_error("сбой"); }).kind(), OutcomeKind::failed);
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = rt::run_inline([](std::stop_token token) -> int {
    if (token.stop_requested()) throw rt::Cancelled();
    return 0;
  }, stop.get_token());
  EXPECT_EQ(cancelled.kind(), OutcomeKind::cancelled);
}

}  // namespace
}  // namespace long_wait_tests

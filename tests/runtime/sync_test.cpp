/*
 * Exercises the waiting primitives across real threads: one-shot and shared values, a versioned
 * value, a channel, a permit, a mutex, a job queue and a cell filled once. Most tests follow one
 * pattern: a short wait shows the time-out answer, then a value, a close or a departed sender ends
 * a wait. The stop cases go through stop_once_blocked, which requests the stop once the waiting
 * thread is seen asleep and is false if it never was. kHang bounds waits that something else
 * should end, so reaching it means a lost wake-up.
 */
#include "runtime/sync.hpp"

#include "runtime/blocked.hpp"
#include "runtime/shared_cell.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::RecvStatus;
using rt::WaitResult;
using rt::testing::Clock;
using rt::testing::kHang;
using rt::testing::stop_once_blocked;

TEST(OneShot, TellsValueTimeoutAndSenderGone) {
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    EXPECT_EQ(rx.wait({}, 10ms).status(), RecvStatus::timeout); // sender alive, nothing sent
    EXPECT_TRUE(tx.send("hello"));
    // The first value has not been taken yet, but a sender is good for one send only.
    EXPECT_FALSE(tx.send("again"));
    auto got = rx.wait({}, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello");
  }
  {
    // A sender dropped on another thread wakes the waiter at once with "sender gone".
    auto [tx, rx] = rt::oneshot<int>();
    // The sender is moved out of the closure into a local, so it is destroyed inside the thread's
    // body; moving from a capture needs `mutable`.
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.wait({}, kHang).status(), RecvStatus::sender_gone);
    dropper.join();
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, StopWakesWait) {
  auto [tx, rx] = rt::oneshot<int>();
  // `tx` stays alive in this scope, so the wait can't end with sender_gone instead.
  EXPECT_TRUE(stop_once_blocked([&rx](std::stop_token token) {
    EXPECT_EQ(rx.wait(token, kHang).status(), RecvStatus::cancelled);
  }));
}

TEST(SharedCell, EveryWaiterGetsTheValueOrHearsTheWriterLeft) {
  {
    auto [writer, reader] = rt::shared_cell<std::string>();
    EXPECT_EQ(reader.wait({}, 10ms).status(), RecvStatus::timeout);
    std::vector<std::thread> waiters;
    std::atomic<int> got{0};
    for (int i = 0; i < 3; ++i) {
      // Each thread gets its own copy of the reader. The write below may come before or after a
      // thread starts to wait, and both orders must deliver the value.
      waiters.emplace_back([&got, reader = reader] {
        auto value = reader.wait({}, 60s);
        if (value && *value == "done") ++got;
      });
    }
    EXPECT_TRUE(writer.write("done"));
    EXPECT_FALSE(writer.write("again"));
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(got, 3);
    // A late waiter still gets it.
    auto late = reader.wait({}, 1s);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, "done");
  }
  {
    auto [writer, reader] = rt::shared_cell<int>();
    std::thread dropper([writer = std::move(writer)]() mutable { auto gone = std::move(writer); });
    EXPECT_EQ(reader.wait({}, kHang).status(), RecvStatus::sender_gone);
    dropper.join();
  }
}

TEST(Watch, WaitsForANewerVersion) {
  rt::Watch<int> watch(1);
  auto start = watch.snapshot();
  EXPECT_EQ(watch.wait_changed(start.version, {}, 10ms).status(), RecvStatus::timeout);

  auto setter = rt::spawn("setter", [&watch] { watch.set(2); });
  // The wait compares versions, so it makes no difference whether the setter ran before or after
  // it began.
  auto changed = watch.wait_changed(start.version, {}, kHang);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value, 2);
  EXPECT_GT(changed->version, start.version);
  setter.join();

  // A change that happened before the wait is seen at once.
  EXPECT_TRUE(watch.wait_changed(start.version, {}, 0ms));

  EXPECT_TRUE(stop_once_blocked([&watch](std::stop_token token) {
    // The version is read just before the wait, so nothing newer exists and the wait has to block.
    EXPECT_EQ(watch.wait_changed(watch.version(), token, kHang).status(), RecvStatus::cancelled);
  }));
}

TEST(Watch, SetIfChangedPublishesOnlyAChange) {
  rt::Watch<int> watch(1);
  const std::uint64_t start = watch.version();
  EXPECT_FALSE(watch.set_if_changed(1));
  EXPECT_EQ(watch.version(), start);
  EXPECT_EQ(watch.wait_changed(start, {}, 0ms).status(), RecvStatus::timeout);

  EXPECT_TRUE(watch.set_if_changed(2));
  auto changed = watch.wait_changed(start, {}, kHang);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value, 2);
  // Exactly one step: the refused set of an equal value must not have used up a version.
  EXPECT_EQ(changed->version, start + 1);
}

TEST(Channel, KeepsEachSendersOrderAndDrainsAfterClose) {
  rt::Channel<std::pair<int, int>> channel;
  constexpr int kSenders = 4, kEach = 500;
  // A failed ASSERT returns early, and jthread then joins by itself. Declared after the channel,
  // the senders are joined before it is destroyed.
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kEach; ++i) channel.send({s, i});
    });
  }
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto got = channel.recv({}, kHang);
    ASSERT_TRUE(got);
    // Senders may interleave freely, but each one's numbers must rise by one: after {2, 0} the
    // next pair from sender 2 has to be {2, 1}.
    EXPECT_EQ(got->second, next[got->first]++);
  }

  channel.send({9, 1});
  channel.close();
  EXPECT_FALSE(channel.send({9, 2}));
  EXPECT_EQ(channel.recv({}, 1s)->first, 9); // what was queued before the close still comes
  // The answer is closed and not timeout, and it comes only once the queue is empty.
  EXPECT_EQ(channel.recv({}, 1s).status(), RecvStatus::closed);
}

TEST(Channel, StopWakesRecv) {
  rt::Channel<int> channel;
  EXPECT_EQ(channel.recv({}, 10ms).status(), RecvStatus::timeout);
  EXPECT_TRUE(stop_once_blocked([&channel](std::stop_token token) {
    EXPECT_EQ(channel.recv(token, kHang).status(), RecvStatus::cancelled);
  }));
}

TEST(Notify, StoresOnePermit) {
  rt::Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_EQ(notify.wait({}, 1s), WaitResult::ready);
  EXPECT_EQ(notify.wait({}, 10ms), WaitResult::timeout); // two notifies made one permit

  // The single permit was used up above, so this wait really blocks.
  EXPECT_TRUE(stop_once_blocked([&notify](std::stop_token token) {
    EXPECT_EQ(notify.wait(token, kHang), WaitResult::cancelled);
  }));
}

TEST(CancellableMutex, WaitsForTheHolderOrGivesUp) {
  rt::CancellableMutex mutex;
  auto held = mutex.lock({});
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.lock({}, 10ms));

  // No answer tells a stop from a time-out here: the stop's comes before kHang has passed.
  EXPECT_TRUE(stop_once_blocked([&mutex](std::stop_token token) {
    auto began = Clock::now();
    EXPECT_FALSE(mutex.lock(token, kHang));
    EXPECT_LT(Clock::now() - began, kHang) << "the time-out ended the wait, not the stop";
  }));

  // The lock is a temporary, released as the job returns, which is why try_lock succeeds after the
  // join.
  auto waiter = rt::spawn("waiter", [&mutex] { return mutex.lock({}, kHang).has_value(); });
  EXPECT_FALSE(waiter.join_for(10ms));
  held.reset();
  EXPECT_TRUE(waiter.join().value());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(SerialQueue, RunsJobsOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Declared after the variables its jobs refer to, so the queue is destroyed, and its jobs
  // finished, while those still exist.
  rt::SerialQueue queue("writes");
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    queue.post([&, i] {
      // fetch_add gives the count before the addition, so anything but 0 means another job was
      // inside. `order` has no lock of its own and relies on the same rule.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
      // Thrown after the count is back down; otherwise it would stay at 1 and every later job
      // would look overlapped. Job 10 has recorded itself by then, so all 2000 numbers are
      // expected.
      if (i == 10) throw std::runtime_error("one bad job"); // later jobs still run
    });
  }
  ASSERT_TRUE(queue.wait_idle({}, 30s));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
}

// While no pool thread can be started for the queue, its jobs wait for the one who waits for
// them (wait_idle, the destructor) and run there in order; the next post that gets a thread
// hands it the jobs left over.
TEST(SerialQueue, JobsNoThreadTookRunForTheirWaiter) {
  // Clears the refusal in its destructor, so that a failed ASSERT can't leave it set for later
  // tests. It matches one queue name, so tasks such as "drop-queue" still get threads.
  struct RefuseQueueThreads {
    RefuseQueueThreads() {
      rt::detail::set_submit_refusal([](std::string_view name) { return name == "no-thread"; });
    }
    ~RefuseQueueThreads() { rt::detail::set_submit_refusal({}); }
  };
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> ran;
  auto job = [&](int number) {
    // `number` is copied because the parameter is gone by the time the job runs.
    return [&, number] {
      std::lock_guard lock(mutex);
      ran.emplace_back(number, std::this_thread::get_id());
    };
  };
  const auto here = std::this_thread::get_id();
  rt::SerialQueue queue("no-thread");
  // Optional so that the refusal can be lifted midway. Declared after the queue, it is also lifted
  // before the queue is destroyed on an early return.
  std::optional<RefuseQueueThreads> refuse(std::in_place);
  queue.post(job(1));
  queue.post(job(2));
  ASSERT_TRUE(queue.wait_idle({}, kHang));
  ASSERT_EQ(ran, (decltype(ran){{1, here}, {2, here}}));

  auto dropper = rt::spawn("drop-queue", [&] {
    rt::SerialQueue dropped("no-thread");
    dropped.post(job(3));
    // The return value is made first, then the destructor of `dropped` runs job 3 on this same
    // thread, so the two ids must match.
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(dropper.join_for(kHang)) << "the destructor waits for a thread that never comes";
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], std::pair(3, dropper.join().value()));

  // Posted while threads are still refused, so job 4 stays queued. Job 5 then gets a thread, which
  // must run 4 before 5.
  queue.post(job(4));
  refuse.reset();
  ran.clear();
  queue.post(job(5));
  ASSERT_TRUE(queue.wait_idle({}, kHang));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, 4);
  EXPECT_EQ(ran[1].first, 5);
  EXPECT_NE(ran[0].second, here) << "with threads to be had the jobs run on the pool again";
}

TEST(OnceCell, LaterCallersWaitForTheFirst) {
  rt::OnceCell<std::string> cell;
  std::atomic<int> makes{0};
  // Holds the first maker back; without it the value could be ready before the other callers
  // arrive, and none of them would wait.
  std::latch gate(1);
  constexpr int kCallers = 6;
  std::vector<std::atomic<pid_t>> tids(kCallers);
  std::vector<const std::string*> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      tids[i] = ::gettid();
      // Keeps the address and not a copy, so that the check below can show that all callers share
      // one stored object.
      seen[i] = &cell.get_or_init([&] {
        ++makes;
        gate.wait();
        return std::string("made");
      });
    });
  }
  // Every caller is blocked: one in the maker, the others waiting for it.
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(rt::testing::wait_until_blocked(tid.load()));
  }
  gate.count_down();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(makes.load(), 1);
  for (auto* value : seen) EXPECT_EQ(value, cell.get());
  EXPECT_EQ(*cell.get(), "made");
}

TEST(OnceCell, FailedMakerLeavesItEmpty) {
  rt::OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  // The exception reached the caller and stored nothing, so the next maker runs as if it were the
  // first.
  EXPECT_EQ(cell.get_or_init([] { return 4; }), 4);
}

TEST(OnceCell, StopOrTimeoutWakesACallerWaitingForTheMaker) {
  rt::OnceCell<int> cell;
  std::atomic<bool> making{false};
  std::latch gate(1);
  std::thread maker([&] {
    cell.get_or_init([&] {
      making = true;
      gate.wait();
      return 5;
    });
  });
  while (!making.load()) std::this_thread::yield();
  auto other_maker = [] { return 6; };
  // This form answers with a pointer, null when the caller gives up while another maker is still
  // running.
  EXPECT_EQ(cell.get_or_init(other_maker, {}, 10ms), nullptr);
  // No answer tells a stop from a time-out here: the stop's comes before kHang has passed.
  EXPECT_TRUE(stop_once_blocked([&](std::stop_token token) {
    auto began = Clock::now();
    EXPECT_EQ(cell.get_or_init(other_maker, token, kHang), nullptr);
    EXPECT_LT(Clock::now() - began, kHang) << "the time-out ended the wait, not the stop";
  }));

  gate.count_down();
  maker.join();
  const int* value = cell.get_or_init(other_maker, {}, 1s);
  ASSERT_NE(value, nullptr);
  // 5 and not 6: the callers that gave up neither ran their own maker nor disturbed the one in
  // progress.
  EXPECT_EQ(*value, 5);
}

} // namespace

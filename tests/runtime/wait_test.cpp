/*
 * Checks that the blocking waits tell their endings apart: the awaited thing happened, time ran
 * out, or a stop was requested. Short timeouts cover the second ending, and stop_once_blocked
 * supplies a token that is stopped during a long wait. The kHang limit there is far from expected,
 * so reaching it would mean the stop did not wake the waiter.
 */
#include "runtime/wait.hpp"

#include "runtime/blocked.hpp"
#include "runtime/unique_fd.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <fcntl.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using rt::WaitResult;
using rt::testing::Clock;
using rt::testing::kHang;
using rt::testing::stop_once_blocked;

TEST(SleepFor, RunsItsTimeUnlessStopped) {
  auto start = Clock::now();
  EXPECT_TRUE(rt::sleep_for(20ms, {}));
  EXPECT_GE(Clock::now() - start, 20ms);

  std::stop_source already;
  already.request_stop();
  // A stop requested beforehand must end the sleep at once, not after 60 seconds.
  EXPECT_FALSE(rt::sleep_for(60s, already.get_token()));

  EXPECT_TRUE(stop_once_blocked([](std::stop_token token) { EXPECT_FALSE(rt::sleep_for(kHang, token)); }));
}

TEST(WaitOn, StopWakesConditionWait) {
  std::mutex mutex;
  std::condition_variable_any cv;
  EXPECT_TRUE(stop_once_blocked([&](std::stop_token token) {
    std::unique_lock lock(mutex);
    EXPECT_EQ(rt::wait_on(cv, lock, token, kHang, [] { return false; }), WaitResult::cancelled);
  }));

  // Taken after the block above, whose callback locks the same mutex.
  std::unique_lock lock(mutex);
  EXPECT_EQ(rt::wait_on(cv, lock, {}, 10ms, [] { return false; }), WaitResult::timeout);
  EXPECT_EQ(rt::wait_on(cv, lock, {}, 10ms, [] { return true; }), WaitResult::ready);
}

TEST(WaitFd, TellsReadyTimeoutAndStop) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  rt::UniqueFd read_end(ends[0]), write_end(ends[1]);

  EXPECT_EQ(rt::wait_fd(read_end.get(), POLLIN, {}, 10ms), WaitResult::timeout);

  EXPECT_TRUE(stop_once_blocked([&](std::stop_token token) {
    EXPECT_EQ(rt::wait_fd(read_end.get(), POLLIN, token, kHang), WaitResult::cancelled);
  }));

  // The byte is never read, so the pipe stays readable for the remaining checks.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  std::stop_source source;
  EXPECT_EQ(rt::wait_fd(read_end.get(), POLLIN, source.get_token(), 60s), WaitResult::ready);

  // Several descriptors: revents say which one is ready.
  pollfd fds[2] = {{write_end.get(), POLLIN, 0}, {read_end.get(), POLLIN, 0}};
  EXPECT_EQ(rt::wait_fds(fds, source.get_token(), 60s), WaitResult::ready);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);

  source.request_stop();
  // Data is still waiting, yet the stop wins over readiness.
  EXPECT_EQ(rt::wait_fd(read_end.get(), POLLIN, source.get_token()), WaitResult::cancelled);
}

} // namespace

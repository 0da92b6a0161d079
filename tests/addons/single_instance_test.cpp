// The single-instance lock: the first claim listens, a later one hands its launch over.
#include "addons/single_instance.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

namespace {

using velmo::Launch;
using velmo::SingleInstance;
using velmo::testing::TempDir;

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Launch> launches;
  void add(Launch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    cv.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= count; });
  }
};

TEST(SingleInstance, LaterLaunchIsHandedToTheRunningOne) {
  TempDir folder;
  ::chmod(folder.path().c_str(), 0700);
  Received received;
  auto first = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app"}, "/"},
                                     [&](Launch launch) { received.add(std::move(launch)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);

  auto second = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app", "velmo://open/chat/abc"}, "/home/u"},
                                      [](Launch) { ADD_FAILURE() << "a second listener"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].arguments, (std::vector<std::string>{"/bin/app", "velmo://open/chat/abc"}));
  EXPECT_EQ(received.launches[0].folder, "/home/u");
}

TEST(SingleInstance, TheNextInstanceTakesOverAfterTheFirstEnded) {
  TempDir folder;
  ::chmod(folder.path().c_str(), 0700);
  {
    auto first = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app"}, "/"}, [](Launch) {});
    ASSERT_TRUE(first && *first);
  }
  // A socket file left behind by a crashed instance must not stop the next one either.
  velmo::testing::write_file(folder / "app.test.sock", "");
  Received received;
  auto next = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app"}, "/"},
                                    [&](Launch launch) { received.add(std::move(launch)); });
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

} // namespace

// The single-instance lock: the first claim listens, a later one hands its launch over.
#include "addons/single_instance.hpp"

#include "runtime/unique_fd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velmo::Launch;
using velmo::SingleInstance;
using velmo::testing::TempDir;
using Clock = std::chrono::steady_clock;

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

// A peer that connects and says nothing, with a bound on how long its connect may wait.
rt::UniqueFd silent_peer(const std::filesystem::path& socket_path) {
  rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Peers that connect and stay silent cost the running instance nothing: a later launch is still
// handed over at once, and stop() does not wait for them.
TEST(SingleInstance, SilentPeersDoNotHoldUpALaterLaunch) {
  TempDir folder;
  ::chmod(folder.path().c_str(), 0700);
  Received received;
  auto first = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app"}, "/"},
                                     [&](Launch launch) { received.add(std::move(launch)); });
  ASSERT_TRUE(first && *first);

  std::vector<rt::UniqueFd> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(silent_peer(folder / "app.test.sock"));
    ASSERT_TRUE(silent.back()) << "peer " << i << ": " << std::strerror(errno);
  }

  auto began = Clock::now();
  auto second = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app", "--later"}, "/"}, [](Launch) {});
  auto took = Clock::now() - began;
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].arguments, (std::vector<std::string>{"/bin/app", "--later"}));

  // A peer that stays silent is let go once its time is up.
  pollfd closed{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(silent.front().get(), &byte, 1, 0), 0);

  began = Clock::now();
  (*first)->stop();
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(500));
}

// A peer of another user is not heard: its launch gets no answer and reaches no one.
TEST(SingleInstance, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  TempDir folder;
  ::chmod(folder.path().c_str(), 0711);
  Received received;
  auto first = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app"}, "/"},
                                     [&](Launch launch) { received.add(std::move(launch)); });
  ASSERT_TRUE(first && *first);
  fs::path socket_path = folder / "app.test.sock";
  ::chmod(socket_path.c_str(), 0777);

  // The child only makes async-signal-safe calls: it reports 0 when its launch went unanswered.
  std::string message = R"({"args":["/bin/app"],"cwd":"/"})";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    rt::UniqueFd fd = silent_peer(socket_path);
    if (!fd) ::_exit(3);
    (void)!::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    pollfd answer{fd.get(), POLLIN, 0};
    char byte;
    bool unanswered = ::poll(&answer, 1, 10000) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0;
    ::_exit(unanswered ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  (*first)->stop();
  EXPECT_TRUE(received.launches.empty());
}

} // namespace

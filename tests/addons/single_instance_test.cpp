// The single-instance lock: the first claim listens, a later one hands its launch over.
#include "addons/single_instance.hpp"

#include "addons/addons.hpp"
#include "desktop/headless/headless.hpp"
#include "runtime/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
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
using velmo::testing::ScopedEnv;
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
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return launches.size() >= count; });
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
// handed over. Heard one after another, 30 silent peers would hold it up for a minute, long past
// the time a launch waits for its hand-over, and the claim would fail.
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

  auto second = SingleInstance::claim(folder.path(), "app.test", {{"/bin/app", "--later"}, "/"}, [](Launch) {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].arguments, (std::vector<std::string>{"/bin/app", "--later"}));

  // A peer that stays silent is let go once its time is up.
  pollfd closed{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 60000), 1);
  char byte;
  EXPECT_EQ(::recv(silent.front().get(), &byte, 1, 0), 0);
  (*first)->stop();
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

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Without a private $XDG_RUNTIME_DIR the place is a folder of mode 0700 under the user's cache
// folder; what others may have left in the temporary folder is never looked at.
TEST(SingleInstance, WithoutAPrivateRuntimeFolderThePlaceIsInTheCacheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime;  // a folder under the test's own, made with `mode`
    unsigned mode = 0700;
    bool runtime_used = false;
  };
  std::vector<Case> cases{{"unset", std::nullopt},
                          {"private", "run", 0700, true},
                          {"open to others", "run", 0755},
                          {"relative", "relative/run"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Taken first by someone else, with the wrong mode (and owner, where the test may give it).
    fs::path planted = dir / "tmp" / fmt::format("velmo-{}", ::getuid());
    fs::create_directories(planted);
    ::chmod(planted.c_str(), 0777);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(planted.c_str(), 54321, 54321), 0);
    }
    std::optional<std::string> runtime;
    if (c.runtime) {
      fs::create_directories(dir / *c.runtime);
      ::chmod((dir / *c.runtime).c_str(), c.mode);
      runtime = c.runtime->starts_with("relative") ? *c.runtime : (dir / *c.runtime).string();
    }
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime ? runtime->c_str() : nullptr);
    ScopedEnv cache_env("XDG_CACHE_HOME", (dir / "cache").c_str());
    ScopedEnv tmp_env("TMPDIR", (dir / "tmp").c_str());

    auto folder = SingleInstance::runtime_folder("app.test");
    ASSERT_TRUE(folder) << folder.error();
    if (c.runtime_used) {
      EXPECT_EQ(*folder, dir / *c.runtime);
      continue;
    }
    EXPECT_EQ(folder->parent_path(), dir / "cache" / "app.test");
    EXPECT_TRUE(folder->filename().string().starts_with("run")) << *folder;
    for (const fs::path& made : {dir / "cache", dir / "cache" / "app.test", *folder}) {
      EXPECT_EQ(mode_of(made), 0700u) << made;
    }

    // The running instance and a later launch meet there.
    auto first = SingleInstance::claim(*folder, "app.test", {{"/bin/app"}, "/"}, [](Launch) {});
    ASSERT_TRUE(first && *first);
    auto second = SingleInstance::claim(*folder, "app.test", {{"/bin/app"}, "/"}, [](Launch) {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    EXPECT_TRUE(fs::is_empty(planted));
  }
}

// A place in the cache folder that is not this user's alone is refused, never repaired or used.
TEST(SingleInstance, ACacheFolderPlaceThatIsNotPrivateIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> spoil;
    std::string reason;
    bool needs_root = false;
    bool names_the_folder_above = false;
  };
  std::vector<Case> cases{
      {"a link to a private folder",
       [](const fs::path& place, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, place); },
       "это символьная ссылка, а не папка"},
      {"another user's folder",
       [](const fs::path& place, const fs::path&) {
         fs::create_directory(place);
         ::chmod(place.c_str(), 0700);
         ASSERT_EQ(::chown(place.c_str(), 54321, 54321), 0);
       },
       "владелец — другой пользователь (uid 54321)", true},
      {"open to others",
       [](const fs::path& place, const fs::path&) {
         fs::create_directory(place);
         ::chmod(place.c_str(), 0755);
       },
       "права 0755 вместо 0700"},
      {"a file", [](const fs::path& place, const fs::path&) { velmo::testing::write_file(place, ""); }, "это не папка"},
      {"in a folder that others may write to",
       [](const fs::path& place, const fs::path&) { ::chmod(place.parent_path().c_str(), 0777); },
       "в неё могут писать другие (права 0777)", false, true},
      {"in another user's folder",
       [](const fs::path& place, const fs::path&) {
         ASSERT_EQ(::chown(place.parent_path().c_str(), 54321, 54321), 0);
       },
       "владелец — другой пользователь (uid 54321)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache_env("XDG_CACHE_HOME", (dir / "cache").c_str());
    ScopedEnv tmp_env("TMPDIR", dir.path().c_str());
    auto place = SingleInstance::runtime_folder("app.test");
    ASSERT_TRUE(place) << place.error();
    fs::remove_all(*place);
    fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    c.spoil(*place, elsewhere);

    auto refused = SingleInstance::runtime_folder("app.test");
    ASSERT_FALSE(refused) << *refused;
    fs::path named = c.names_the_folder_above ? place->parent_path() : *place;
    EXPECT_EQ(refused.error(), "папка " + named.string() + ": " + c.reason);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }

  // A place whose socket path would not fit an address is no place either.
  TempDir dir;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache_env("XDG_CACHE_HOME", (dir / std::string(100, 'c')).c_str());
  ScopedEnv tmp_env("TMPDIR", dir.path().c_str());
  auto refused = SingleInstance::runtime_folder("app.test");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with(": путь сокета в ней длиннее допустимого")) << refused.error();
}

// Where no private place can be had the program starts on its own, without the hand-over, and
// says so once.
TEST(SingleInstanceAddon, WithoutAPrivatePlaceTheProgramStartsWithoutTheHandOver) {
  TempDir dir;
  velmo::testing::write_file(dir / "cache", "");  // a file where the cache folder should be
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache_env("XDG_CACHE_HOME", (dir / "cache").c_str());
  ScopedEnv data_env("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv tmp_env("TMPDIR", dir.path().c_str());

  auto backend = desktop::headless::HeadlessBackend::create();
  desktop::Builder builder(backend);
  velmo::AddonSettings settings;
  settings.identifier = "app.test";
  settings.product_name = "App";
  settings.arguments = {"/bin/app"};
  ASSERT_TRUE(velmo::install_addons(builder, std::move(settings)));
  ::testing::internal::CaptureStderr();
  auto running = desktop::headless::RunningApp::start(backend, std::move(builder));
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(said.starts_with("единственный экземпляр: передача повторных запусков отключена — папка " +
                               (dir / "cache" / "app.test").string()))
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ((*running)->stop(), 0);
}

} // namespace

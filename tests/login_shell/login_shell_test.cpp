// The login shell's PATH and environment: what is made of the shell's output, and real runs of
// bash with a profile of the test's own (a chatty one, a hanging one, many callers at once).
#include "login_shell/login_shell.hpp"

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/types.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

TEST(LoginShellParse, PathComesAfterTheLastMarker) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"\n__VELMO_PATH__/usr/bin:/bin", "/usr/bin:/bin"},
      {"Welcome!\nmotd __VELMO_PATH__/wrong\n__VELMO_PATH__ \t/a b:/c\n\u00a0\u3000", "/a b:/c"},
      {"\n__VELMO_PATH__", std::nullopt},
      {"\n__VELMO_PATH__ \n\t\u2003", std::nullopt},
      {"/usr/bin:/bin", std::nullopt},
      {"\n__VELMO_PATH__/opt/\xff/bin", std::nullopt},
      {"\xff profile noise\n__VELMO_PATH__/bin", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_login_path(c.output), c.path) << c.output;
}

TEST(LoginShellParse, EnvironmentIsSplitAtNulAndFirstEquals) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_login_env("noise\n__VELMO_ENV__ignored\0\n__VELMO_ENV__A=1\0B=x=y\0C=\0junk\0A=2\0"s),
            (Env{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
  EXPECT_EQ(parse_login_env("\n__VELMO_ENV__V= sp \xff\0"s), (Env{{"V", " sp \xEF\xBF\xBD"}}));
  EXPECT_EQ(parse_login_env("\n__VELMO_ENV__"s), Env{});
  EXPECT_EQ(parse_login_env("A=1\0"s), std::nullopt);
}

TEST(LoginShellArgs, PlainShIsNotALoginShell) {
  EXPECT_EQ(login_shell_argv("/bin/sh", "s"), (std::vector<std::string>{"/bin/sh", "-c", "s"}));
  EXPECT_EQ(login_shell_argv("/usr/bin/bash", "s"), (std::vector<std::string>{"/usr/bin/bash", "-l", "-c", "s"}));
  EXPECT_EQ(login_shell_argv("/bin/dash", "s"), (std::vector<std::string>{"/bin/dash", "-l", "-c", "s"}));
}

TEST(UserShell, IsAnExistingRegularFile) {
  std::string shell = user_shell();
  EXPECT_TRUE(fs::is_regular_file(shell)) << shell;
}

// bash as a login shell with HOME pointing at a folder whose .bash_profile the test writes.
class LoginShellRunTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  LoginShellRun run(std::string profile, std::chrono::milliseconds limit = 5s) {
    testing::write_file(home / ".bash_profile", profile);
    return LoginShellRun{"/bin/bash", {{"HOME", home.path().string()}}, limit};
  }
  int runs() const {
    std::ifstream in(home / "runs");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) ++count;
    return count;
  }
};

TEST_F(LoginShellRunTest, ChattyProfileDoesNotStallTheCapture) {
  auto setup = run("head -c 204800 /dev/zero | tr '\\0' 'x'\necho\nexport PATH=/login/bin:$PATH\n"
                   "export FROM_PROFILE='a=b c'\nexport NOT_UTF8=$(printf 'v\\377')\n");
  auto path = capture_login_path(setup); // a stalled shell would be killed at the limit: no PATH
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/login/bin:")) << *path;
  Env env = capture_login_env(setup);
  EXPECT_EQ(env["FROM_PROFILE"], "a=b c");
  EXPECT_EQ(env["NOT_UTF8"], "v\xEF\xBF\xBD");
  EXPECT_TRUE(env["PATH"].starts_with("/login/bin:"));
}

TEST_F(LoginShellRunTest, EmptyPathInTheLoginShellGivesNone) {
  EXPECT_EQ(capture_login_path(run("PATH='  '\n")), std::nullopt);
}

// Processes of `group` that have not ended yet (zombies waiting for their reaper have ended).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') live.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return live;
}

TEST_F(LoginShellRunTest, HangingProfileIsKilledWithItsWholeGroupAfterFiveSeconds) {
  // The profile starts a second process of its group and then hangs for longer than the limit:
  // a capture that waited for it would get the PATH.
  LoginShellRun setup = run("echo $$ > \"$HOME/pid\"\nsleep 100 &\nsleep 30\n");
  EXPECT_EQ(setup.time_limit, 5s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(capture_login_path(setup), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);

  std::string text = testing::read_file(home / "pid");
  pid_t group = 0;
  std::from_chars(text.data(), text.data() + text.size(), group);
  ASSERT_GT(group, 1);
  // SIGKILL takes effect at once but is delivered asynchronously: allow it a moment.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!live_members(group).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(live_members(group).empty());
}

// The program killed with SIGKILL while the profile hangs: the shell and what the profile started,
// in the shell's group or not, end with it.
TEST_F(LoginShellRunTest, AHangingProfileEndsWithTheKilledProgram) {
  testing::write_file(home / ".bash_profile",
                      "setsid sleep 1000 & echo \"$$ $!\" > \"$HOME/pids.new\"\nmv \"$HOME/pids.new\" \"$HOME/pids\"\n"
                      "sleep 1000\n");
  rt::ProcessOptions options{.argv = {(testing::build_dir() / "tests/login_shell/login_shell_host").string(),
                                      home.path().string()}};
  auto host = rt::spawn_process(options);
  ASSERT_TRUE(host) << host.error();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(home / "pids") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::istringstream text(testing::read_file(home / "pids"));
  pid_t shell = 0, escaped = 0;
  ASSERT_TRUE(text >> shell >> escaped);

  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  auto ended = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    auto close = stat.rfind(')');
    return close == std::string::npos || stat[close + 2] == 'Z';
  };
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!(ended(shell) && ended(escaped)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(shell));
  EXPECT_TRUE(ended(escaped));
}

TEST_F(LoginShellRunTest, EachCaptureRunsOnceForAllCallers) {
  LoginShell shell(run("echo run >> \"$HOME/runs\"\nexport PATH=/once:$PATH\nexport ONLY_IN_LOGIN_SHELL=yes\n"));
  std::vector<std::optional<std::string>> paths(8);
  {
    std::vector<std::jthread> callers;
    for (auto& path : paths) callers.emplace_back([&] { path = shell.path(); });
  }
  EXPECT_EQ(runs(), 1);
  for (const auto& path : paths) {
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, *paths[0]);
    EXPECT_TRUE(path->starts_with("/once:"));
  }

  std::vector<std::optional<std::string>> values(8);
  {
    std::vector<std::jthread> callers;
    for (auto& value : values) callers.emplace_back([&] { value = shell.env_var("ONLY_IN_LOGIN_SHELL"); });
  }
  EXPECT_EQ(runs(), 2);
  for (const auto& value : values) EXPECT_EQ(value, "yes");
  EXPECT_EQ(shell.env_var("NOWHERE_SET_VARIABLE"), std::nullopt);
  EXPECT_EQ(runs(), 2);
}

TEST_F(LoginShellRunTest, ProcessEnvironmentComesFirst) {
  // Set before the shell runs, so the shell inherits it too; the profile changes it.
  ::setenv("VELMO_LOGIN_SHELL_TEST_EMPTY", "", 1);
  ::setenv("VELMO_LOGIN_SHELL_TEST_BAD", "\xff", 1);
  LoginShell shell(run("export VELMO_LOGIN_SHELL_TEST_EMPTY=login\nexport VELMO_LOGIN_SHELL_TEST_BAD=login\n"));
  EXPECT_EQ(shell.env_var("VELMO_LOGIN_SHELL_TEST_EMPTY"), "");
  EXPECT_EQ(shell.env_var("VELMO_LOGIN_SHELL_TEST_BAD"), "login");
}

TEST(LoginShellFailure, MissingShellGivesNothing) {
  LoginShellRun setup{"/nonexistent/shell"};
  EXPECT_EQ(capture_login_path(setup), std::nullopt);
  EXPECT_EQ(capture_login_env(setup), Env{});
}

} // namespace
} // namespace velmo

#include "runtime/process.hpp"

#include "runtime/blocked.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using rt::ExitKind;
using rt::testing::Clock;
using rt::testing::kHang;

rt::ProcessOptions shell(std::string script) { return {.argv = {"sh", "-c", std::move(script)}}; }

// Reads one line from a pipe, waiting at most `limit` in all.
std::string read_line(int fd, std::chrono::milliseconds limit = kHang) {
  std::string line;
  auto give_up = Clock::now() + limit;
  char c;
  while (Clock::now() < give_up) {
    if (rt::wait_fd(fd, POLLIN, {}, 100ms) != rt::WaitResult::ready) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Gone, or a zombie left to whoever reaps orphans here.
bool process_gone(pid_t pid) {
  char state = rt::testing::proc_state("/proc/" + std::to_string(pid) + "/stat");
  return state == 0 || state == 'Z';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = kHang) {
  auto give_up = Clock::now() + limit;
  while (!process_gone(pid) && Clock::now() < give_up) std::this_thread::sleep_for(2ms);
  return process_gone(pid);
}

TEST(RunCollect, PassesArgvEnvFolderAndExitCode) {
  velmo::testing::TempDir dir;
  auto options = shell("echo \"$GREETING\"; pwd; cat; echo oops >&2; exit 3");
  options.env["GREETING"] = "привет";
  options.cwd = dir.path();
  auto run = rt::run_collect(options, {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.kind, ExitKind::exited);
  EXPECT_EQ(run->status.code, 3);
  // stdin defaults to /dev/null, so `cat` ends at once.
  EXPECT_EQ(run->out, "привет\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_FALSE(run->out_truncated);
}

TEST(RunCollect, ClearedEnvironmentAndStartErrors) {
  rt::ProcessOptions options{.argv = {"/usr/bin/env"}, .env = {{"ONLY", "1"}}, .clear_env = true};
  auto run = rt::run_collect(options, {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "ONLY=1\n");

  auto missing = rt::spawn_process({.argv = {"velmo-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start velmo-no-such-program: No such file or directory");

  velmo::testing::TempDir dir;
  auto no_folder = rt::spawn_process({.argv = {"true"}, .cwd = dir / "gone"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "cannot start true in " + (dir / "gone").string() + ": No such file or directory");
  auto numbered = rt::try_spawn_process({.argv = {"true"}, .cwd = dir / "gone"});
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error().error, ENOENT);
  EXPECT_EQ(numbered.error().message, no_folder.error());
}

TEST(RunCollect, ReadsBothStreamsWhileWritingInput) {
  // Far more than a pipe holds on every stream at once: a collector that read them one after
  // the other, or wrote all input before reading, would stall the child.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + "\n";
  auto options = shell("seq 1 100000 >&2; cat; seq 1 100000 >&2");
  auto run = rt::run_collect(options, {}, {.time_limit = 60s, .input = input});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, input);
  EXPECT_TRUE(run->err.ends_with("\n99999\n100000\n"));
}

TEST(RunCollect, CapKeepsTheEndOfLargeOutput) {
  auto run = rt::run_collect(shell("seq 1 300000"), {}, {.output_cap = 1000});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_TRUE(run->out.ends_with("\n299999\n300000\n"));
  EXPECT_TRUE(run->out_truncated);
}

TEST(RunCollect, EndingAtTheCapKeepsTheStartAndEndsTheRun) {
  // Without end the output would never stop; the run ends at the cap and keeps what came first.
  auto run = rt::run_collect(shell("echo $$; seq 1 100000; exec yes"), {},
                             {.output_cap = 100000, .over_cap = rt::OverCap::end_run, .time_limit = kHang});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.kind, ExitKind::signalled);
  EXPECT_EQ(run->out.size(), 100000u);
  EXPECT_TRUE(run->out.find("\n1\n2\n3\n") != std::string::npos);
  EXPECT_TRUE(run->out_truncated);
  EXPECT_TRUE(wait_until_gone(std::stoi(run->out)));

  auto exact = rt::run_collect(shell("head -c 1000 /dev/zero"), {}, {.output_cap = 1000, .over_cap = rt::OverCap::end_run});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_TRUE(exact->status.success());
  EXPECT_EQ(exact->out, std::string(1000, '\0'));
  EXPECT_FALSE(exact->out_truncated);
}

TEST(RunCollect, StartFailureIsHandedOnWithItsErrorNumber) {
  auto run = rt::try_run_collect({.argv = {"/velmo-no-such-folder/program"}}, {});
  ASSERT_FALSE(run);
  ASSERT_TRUE(run.error().start);
  EXPECT_EQ(run.error().start->error, ENOENT);
  EXPECT_EQ(run.error().message, "cannot start /velmo-no-such-folder/program: No such file or directory");
}

TEST(RunCollect, TimeLimitAndStopKillTheRun) {
  auto timed = rt::run_collect(shell("echo started; exec sleep 1000"), {}, {.time_limit = 200ms});
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->status.kind, ExitKind::timeout);
  EXPECT_EQ(timed->out, "started\n"); // what came before the limit is kept

  EXPECT_TRUE(rt::testing::stop_once_blocked([](std::stop_token token) {
    auto run = rt::run_collect(shell("exec sleep 1000"), token, {.time_limit = kHang});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.kind, ExitKind::cancelled);
  }));
}

TEST(Child, StopWakesWaitAndSignalsAreReported) {
  auto child = rt::spawn_process({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait({}, 20ms).kind, ExitKind::timeout);
  EXPECT_TRUE(rt::testing::stop_once_blocked([&child](std::stop_token token) {
    EXPECT_EQ(child->wait(token, kHang).kind, ExitKind::cancelled);
  }));

  EXPECT_TRUE(child->kill_group(SIGTERM));
  auto status = child->wait({}, kHang);
  EXPECT_EQ(status.kind, ExitKind::signalled);
  EXPECT_EQ(status.code, SIGTERM);
  EXPECT_EQ(child->wait({}).kind, ExitKind::signalled); // the same status again, no second reap
  // Not reaped while the handle lives: the group id is still ours.
  EXPECT_TRUE(child->kill_group(0));
}

// Lowers the soft limit on open descriptors for its scope so that no new one can be opened (a
// process at its limit).
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

 private:
  rlimit m_saved{};
};

TEST(Child, WaitThatCannotPollStillEndsOnStopTimeoutAndExit) {
  auto child = rt::spawn_process({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child) << child.error();
  {
    NoNewDescriptors limit;
    ASSERT_LT(::eventfd(0, EFD_CLOEXEC), 0) << "the stop's wake-up descriptor can still be made";
    EXPECT_EQ(child->wait({}, 20ms).kind, ExitKind::timeout);
  }
  EXPECT_TRUE(rt::testing::stop_once_blocked([&child](std::stop_token token) {
    NoNewDescriptors limit;
    EXPECT_EQ(child->wait(token, kHang).kind, ExitKind::cancelled);
  }));

  ASSERT_TRUE(child->kill_group(SIGTERM));
  NoNewDescriptors limit;
  auto status = child->wait({}, kHang);
  EXPECT_EQ(status.kind, ExitKind::signalled);
  EXPECT_EQ(status.code, SIGTERM);
}

TEST(Child, DroppingTheHandleKillsTheWholeGroup) {
  auto options = shell("sleep 1000 & echo $!; sleep 1000 & echo $!; wait");
  options.stdout_mode = rt::Stdio::pipe;
  auto child = rt::spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> pids{child->pid()};
  for (int i = 0; i < 2; ++i) pids.push_back(std::stoi(read_line(child->stdout_pipe().get())));
  for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid;

  { auto dropped = std::move(*child); }

  for (pid_t pid : pids) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

// A leader that started a process in the background and ended: its group id stays ours, and the
// background process dies with the handle (or with the end of run_collect).
TEST(Child, WhatAnEndedLeaderLeftRunningDiesWithTheHandle) {
  const std::string script = "sleep 300 & echo $!";
  auto options = shell(script);
  options.stdout_mode = rt::Stdio::pipe;
  auto child = rt::spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  pid_t background = std::stoi(read_line(child->stdout_pipe().get()));
  EXPECT_TRUE(child->wait({}, kHang).success());
  ASSERT_FALSE(process_gone(background));
  EXPECT_TRUE(child->kill_group(0));

  { auto dropped = std::move(*child); }
  EXPECT_TRUE(wait_until_gone(background));

  auto run = rt::run_collect(shell(script), {}, {.time_limit = 10s});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_TRUE(wait_until_gone(std::stoi(run->out))) << "run_collect left `sleep` alive";
}

// Once told to leave the group running, the drop kills only a leader that still runs.
TEST(Child, ALeftGroupOutlivesTheHandle) {
  for (bool leader_ended : {true, false}) {
    auto options = shell(leader_ended ? "sleep 300 & echo $!" : "sleep 300 & echo $!; sleep 300");
    options.stdout_mode = rt::Stdio::pipe;
    options.stderr_mode = rt::Stdio::null;  // nothing left running holds the test's own output open
    auto child = rt::spawn_process(options);
    ASSERT_TRUE(child) << child.error();
    const pid_t leader = child->pid();
    const pid_t background = std::stoi(read_line(child->stdout_pipe().get()));
    if (leader_ended) {
      EXPECT_TRUE(child->wait({}, kHang).success());
    }
    child->leave_group_running();

    { auto dropped = std::move(*child); }
    EXPECT_TRUE(process_gone(leader));
    EXPECT_FALSE(process_gone(background));
    // The rest of the group (the leader's own child too, had the kill caught it forking) goes here.
    ::kill(-leader, SIGKILL);
    EXPECT_TRUE(wait_until_gone(background));
  }
}

rt::ProcessOptions kept_shell(std::string script) {
  rt::ProcessOptions options = shell(std::move(script));
  options.keep_descendants = true;
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::null;
  return options;
}

// The pids a script printed, one a line, `count` of them.
std::vector<pid_t> read_pids(int fd, int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    std::string line = read_line(fd);
    if (line.empty()) break;
    pids.push_back(std::stoi(line));
  }
  return pids;
}

// Started by a kept shell: one process in its group, one that left it (`setsid`), one whose parent
// ended (a subshell's `&`), and the shell itself.
constexpr const char* kEscapingScript =
    "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; (sleep 1000 & echo $!); echo $$; wait";

TEST(KeptChild, DroppingTheHandleEndsEverythingTheChildStarted) {
  auto child = rt::spawn_process(kept_shell(kEscapingScript));
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> pids = read_pids(child->stdout_pipe().get(), 4);
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(pids.back(), child->pid());
  for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid;
  EXPECT_EQ(child->wait({}, 20ms).kind, ExitKind::timeout);

  { auto dropped = std::move(*child); }
  for (pid_t pid : pids) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

TEST(KeptChild, TheEndIsReportedAndWhatWasLeftRunningEndsByTheLine) {
  auto child = rt::spawn_process(kept_shell("setsid sleep 1000 & echo $!; (sleep 1000 & echo $!); exit 4"));
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> left = read_pids(child->stdout_pipe().get(), 2);
  ASSERT_EQ(left.size(), 2u);
  auto status = child->wait({}, kHang);
  EXPECT_EQ(status.kind, ExitKind::exited);
  EXPECT_EQ(status.code, 4);
  EXPECT_TRUE(wait_until_gone(child->pid()));

  rt::KeeperLine line = child->keeper_line();
  ASSERT_TRUE(line);
  child->leave_group_running();
  { auto dropped = std::move(*child); }
  for (pid_t pid : left) EXPECT_FALSE(process_gone(pid)) << pid;

  EXPECT_TRUE(line.kill_all());
  for (pid_t pid : left) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

TEST(KeptChild, SignalsReachTheGroupAndSigkillTheWholeTree) {
  // The process outside the group says its pid once it has left the group.
  auto child = rt::spawn_process(kept_shell("trap 'echo term; exit 7' TERM; setsid sh -c 'echo $$; exec sleep 1000' & "
                                            "while :; do sleep 0.05; done"));
  ASSERT_TRUE(child) << child.error();
  std::vector<pid_t> left = read_pids(child->stdout_pipe().get(), 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(child->kill_group(SIGTERM));
  EXPECT_EQ(read_line(child->stdout_pipe().get()), "term");
  auto status = child->wait({}, kHang);
  EXPECT_EQ(status.kind, ExitKind::exited);
  EXPECT_EQ(status.code, 7);
  EXPECT_FALSE(process_gone(left[0])) << "SIGTERM went beyond the group";

  EXPECT_TRUE(child->kill_group(SIGKILL));
  EXPECT_TRUE(wait_until_gone(left[0]));
}

TEST(KeptChild, StartFailuresAndCollectedRuns) {
  velmo::testing::TempDir dir;
  const auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto refused = rt::spawn_process({.argv = {plain.string()}, .keep_descendants = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot start " + plain.string() + ": Permission denied");

  auto options = kept_shell("setsid sleep 1000 & echo $!; echo done >&2");
  options.cwd = dir.path();
  auto run = rt::run_collect(options, {}, {.time_limit = kHang});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->err, "done\n");
  EXPECT_TRUE(wait_until_gone(std::stoi(run->out))) << "run_collect left the `setsid` child alive";
}

TEST(Child, HandsExtraDescriptorsAndNothingElse) {
  int one[2], two[2], leak[2];
  ASSERT_EQ(::pipe2(one, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(two, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(leak), 0); // without close-on-exec: must still not reach the child
  rt::UniqueFd one_read(one[0]), one_write(one[1]), two_read(two[0]), two_write(two[1]);
  rt::UniqueFd leak_read(leak[0]), leak_write(leak[1]);

  // Swapped numbers: each source is also the other one's target.
  auto script = fmt::format("echo first >&{}; echo second >&{}; test -e /proc/self/fd/{} && echo leaked >&2; exit 0",
                            two[1], one[1], leak[1]);
  rt::ProcessOptions options{.argv = {"bash", "-c", script}, .stderr_mode = rt::Stdio::pipe};
  options.extra_fds = {{one[1], two[1]}, {two[1], one[1]}};
  auto child = rt::spawn_process(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->wait({}, 60s).success());
  one_write.reset();
  two_write.reset();
  EXPECT_EQ(read_line(one_read.get()), "first");
  EXPECT_EQ(read_line(two_read.get()), "second");
  char byte;
  EXPECT_EQ(::read(child->stderr_pipe().get(), &byte, 1), 0) << "an unrelated descriptor reached the child";
}

TEST(Child, StartsWithDefaultSignalHandling) {
  // This program ignores SIGPIPE; its children must not inherit that.
  std::signal(SIGPIPE, SIG_IGN);
  auto run = rt::run_collect(shell("kill -PIPE $$; echo survived"), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.kind, ExitKind::signalled);
  EXPECT_EQ(run->status.code, SIGPIPE);
  EXPECT_EQ(run->out, "");
}

} // namespace

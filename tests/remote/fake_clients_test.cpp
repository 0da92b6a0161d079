// Remote runs through stand-ins for the clients (tests/support/remote) where the real peer cannot
// be had here (WSL, a Docker daemon, a name look-up that would leave the machine), and through
// the real Docker client where one is installed.
#include "remote/remote_run.hpp"

#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Only catches a hang.
constexpr auto kHang = 60s;

std::string support_program(const std::string& name) { return (testing::source_dir() / "tests/support/remote" / name).string(); }

Ssh fake_clients() {
  return {.ssh_program = support_program("recording-ssh"),
          .docker_program = support_program("fake-docker"),
          .wsl_program = support_program("fake-wsl")};
}

const RemoteTarget kContainer{.name = "web", .kind = RemoteKind::docker};
const RemoteTarget kDistro{.name = "Ubuntu", .kind = RemoteKind::wsl};

// Compares whole results, so a row fixes the exact message, or the output, error text and exit
// code together. Rows that play a failure pass the harmless line "true": the error can then come
// only from the client.
TEST(FakeClients, FailuresOfDockerAndWslAndTheCommandsOwnResults) {
  struct Case {
    RemoteTarget target;
    std::string failure;  // what the fake plays; empty: it runs the line
    std::string line;
    Result<RemoteOutput> result;
  };
  // The code alone does not decide: exit 3 from Docker and 255 from WSL are results of the
  // command. The expected "sh: 1: ...: not found" is dash's wording, so that row depends on which
  // shell sh is.
  const std::vector<Case> cases{
      {kContainer, "no-container", "true", fail("контейнера web нет — проверьте имя (docker ps)")},
      {kContainer, "daemon-down", "true", fail("Docker не запущен — откройте Docker Desktop (или OrbStack) и повторите")},
      {kContainer, "no-sh", "true", fail("в контейнере web нет оболочки sh — с таким контейнером работать нельзя")},
      {kContainer, "stopped", "true", fail("контейнер web остановлен — запустите его (docker start web)")},
      {kContainer, "other", "true", fail("контейнер web: Error response from daemon: cannot exec in a paused container")},
      // A shell's own "not found" with 127 is the command's result, not a container without sh.
      {kContainer, "", "velmo_no_such_command", RemoteOutput{.err = "sh: 1: velmo_no_such_command: not found\n", .code = 127}},
      {kContainer, "", "printf 'out'; echo bad >&2; exit 3", RemoteOutput{.out = "out", .err = "bad\n", .code = 3}},
      {kDistro, "no-distro", "true", fail("дистрибутива WSL «Ubuntu» нет — посмотрите список командой wsl -l -v")},
      {kDistro, "not-installed", "true",
       fail("WSL не установлен — установите его командой wsl --install и перезагрузите компьютер")},
      {kDistro, "other", "true", fail("WSL «Ubuntu»: Catastrophic failure\r\n\nError code: Wsl/Service/E_UNEXPECTED")},
      {kDistro, "silent", "true", fail("WSL «Ubuntu» не ответил")},
      {kDistro, "", "printf 'é'; exit 255", RemoteOutput{.out = "é", .code = 255}},
      // Killed by a signal without a word: the code is -1 and the run a failure of the client.
      {kDistro, "", "kill -KILL $$", fail("WSL «Ubuntu» не ответил")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(remote_scheme(c.target.kind)) + " " + c.failure + " " + c.line);
    // Both variables are set on every pass although one client runs. They are scoped to the loop
    // body, so each case starts with its own failure name.
    ScopedEnv docker("VELMO_FAKE_DOCKER", c.failure.c_str());
    ScopedEnv wsl("VELMO_FAKE_WSL", c.failure.c_str());
    EXPECT_EQ(remote_exec(std::nullopt, kHang, fake_clients(), c.target, c.line), c.result);
  }
}

// The pid of the client, which leads its group: the fakes exec into the command's sh.
pid_t recorded_pid(const fs::path& file) {
  std::ifstream in(file);
  // Stays -1 when the file cannot be opened. Callers check for a value above 0 before using it,
  // because 0 and negative numbers mean something else to kill than a single process.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// The command's shell writes its own pid, then leaves one sleep in the background and waits on
// another. Killing just the leader would leave the sleeps behind, so the test waits for the whole
// group to go.
TEST(FakeClients, TimeLimitAndStopKillTheClientsGroup) {
  TempDir dir;
  // The pid file appears whole (renamed into place), so a reader never sees it empty.
  const std::string line = "echo $$ > " + shell_quote((dir / "pid.new").string()) + " && mv " +
                           shell_quote((dir / "pid.new").string()) + " " + shell_quote((dir / "pid").string()) +
                           "; sleep 30 & sleep 30";

  // The limit has to leave the shell time to write its pid file, which is read right after the
  // run.
  auto timed = remote_exec(std::nullopt, 1s, fake_clients(), kContainer, line);
  EXPECT_EQ(timed, fail("контейнер web не ответил за 1 с — если Docker завис, перезапустите Docker Desktop (или OrbStack)"));
  pid_t group = recorded_pid(dir / "pid");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::wait_group_gone(group, kHang));

  // The message gives whole seconds, rounded down: 1500 ms is reported as 1.
  auto wsl_timed = remote_exec(std::nullopt, 1500ms, fake_clients(), kDistro, line);
  EXPECT_EQ(wsl_timed, fail("WSL Ubuntu не ответил за 1 с — проверьте дистрибутив командой wsl -l -v"));

  // A stop ends the run at once (its limit is far away) and its group with it.
  fs::remove(dir / "pid");
  // The pid file of the earlier runs has to be gone by now, because the thread below takes its
  // appearance as the sign that the new command is running. The source is declared before the
  // thread, so it outlives the join in the thread's destructor.
  std::stop_source stop;
  std::jthread stopper([&] {
    // Bounds the wait, so the thread ends and can be joined even if the command never writes its
    // pid. The stop is then requested all the same.
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (!fs::exists(dir / "pid") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto stopped = remote_exec(std::nullopt, kHang, fake_clients(), kContainer, line, stop.get_token());
  EXPECT_EQ(stopped, fail("cancelled"));
  group = recorded_pid(dir / "pid");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::wait_group_gone(group, kHang));
}

// 300000 bytes are more than a Linux pipe holds by default (64 KiB), so input must be written
// while output is being read, or both sides would block. The bytes run through all 256 values 1171
// times and then up to 223, so zero bytes and invalid UTF-8 must pass unchanged.
TEST(FakeClients, InputReachesTheCommandAndLargeOutputIsRefused) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += static_cast<char>(i % 256);
  auto echoed = remote_exec(input, kHang, fake_clients(), kContainer, "cat");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->out, input);

  // Output that never ends is cut at the cap and the run fails instead of passing for the whole.
  auto endless = remote_exec(std::nullopt, kHang, fake_clients(), kContainer, "exec yes");
  // Getting this message rather than the time-out one needs the whole 256 MB to arrive within
  // kHang.
  EXPECT_EQ(endless, fail("с сервера пришло больше 256 МБ — столько за раз не прочитать"));
}

// Two programs are given by path and one by bare name, which is looked up on PATH; both ways must
// end in the same system error. The message names the usual client (wsl.exe), not the program
// configured here. No host is contacted, as nothing starts.
TEST(FakeClients, ClientsThatCannotStart) {
  const Ssh missing{.ssh_program = "/velmo-nowhere/ssh",
                    .docker_program = "/velmo-nowhere/docker",
                    .wsl_program = "velmo-no-such-wsl"};
  const RemoteTarget host{.name = "example.org"};
  EXPECT_EQ(remote_exec(std::nullopt, kHang, missing, host, "true"),
            fail("не запустился ssh: No such file or directory — нужен OpenSSH (на Windows 10 и 11 он встроен)"));
  EXPECT_EQ(remote_exec(std::nullopt, kHang, missing, kContainer, "true"),
            fail("не запустился docker: No such file or directory — нужен Docker Desktop, OrbStack или другой Docker"));
  EXPECT_EQ(remote_exec(std::nullopt, kHang, missing, kDistro, "true"),
            fail("не запустился wsl.exe: No such file or directory — нужна Windows 10 или 11 с WSL (wsl --install)"));
}

// Each line counts as one argument, so an argument containing a newline would come back as
// several. A file that cannot be opened gives an empty list, which the test rules out before
// calling back().
std::vector<std::string> recorded_arguments(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ssh options are passed as "-o" followed by a separate "Name=value", so the prefix is looked for
// at the start of an argument.
bool has_control_option(const std::vector<std::string>& arguments) {
  return std::ranges::any_of(arguments, [](const std::string& argument) { return argument.starts_with("Control"); });
}

TEST(RecordingSsh, UnknownHostAndTheControlFolderLimit) {
  TempDir dir;
  ScopedEnv record("VELMO_SSH_RECORD", (dir / "arguments").c_str());
  const RemoteTarget host{.name = "nohost.invalid"};

  // A data folder whose "ssh" folder's path passes 45 bytes: no shared connections.
  fs::path long_data = dir / std::string(45, 'd');
  // ssh binds a Unix socket at ControlPath, and the system limits the length of such a path. %C
  // alone expands to a 40-character hash, so the folder's path has to be short. The 45 letters
  // added here pass the limit wherever the temporary folder lies.
  Ssh ssh{.ssh_program = support_program("recording-ssh"), .control_dir = prepare_control_dir(long_data)};
  ASSERT_EQ(ssh.control_dir, std::nullopt);
  EXPECT_EQ(remote_exec(std::nullopt, kHang, ssh, host, "true"), fail("сервер nohost.invalid не найден — проверьте имя"));
  auto arguments = recorded_arguments(dir / "arguments");
  ASSERT_FALSE(arguments.empty());
  EXPECT_FALSE(has_control_option(arguments));
  // The remote command is one last argument, already quoted for sh, because ssh hands the server a
  // single string that the login shell there parses.
  EXPECT_EQ(arguments.back(), "sh -c 'true'");

  // Skipping leaves the test at once, so it comes after the half that does not need a short path.
  if (dir.path().string().size() > 40) GTEST_SKIP() << "the temporary folder's path is too long for a control folder";
  ssh.control_dir = prepare_control_dir(dir / "d");
  ASSERT_TRUE(ssh.control_dir);
  // The host is still unknown, so the run fails again; only the recorded arguments matter. %C is
  // expected literally, since ssh itself expands it.
  EXPECT_FALSE(remote_exec(std::nullopt, kHang, ssh, host, "true"));
  arguments = recorded_arguments(dir / "arguments");
  EXPECT_TRUE(std::ranges::find(arguments, "ControlPath=" + (dir / "d/ssh/%C").string()) != arguments.end());
}

// The Docker client of this machine, found as set-up finds it (without the login shell's PATH).
std::optional<std::string> real_docker() {
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  std::string found = find_docker(docker_candidate_dirs(std::nullopt, path ? std::optional<std::string>(path) : std::nullopt,
                                                        home ? std::optional<fs::path>(home) : std::nullopt));
  // The bare name is what the search gives when no candidate folder has the client, so it is taken
  // as "not installed".
  if (found == "docker") return std::nullopt;
  return found;
}

// `docker args...`, its output and exit; a client that does not answer is caught by the limit.
rt::Collected docker_run(const std::string& docker, std::vector<std::string> args) {
  args.insert(args.begin(), docker);
  auto run = rt::run_collect({.argv = std::move(args)}, {}, {.time_limit = 120s});
  if (run) return std::move(*run);
  // A client that did not start or ran out of time is turned into exit -1 with the reason as its
  // error text. Callers can then look at status and err alone, without a second kind of failure.
  rt::Collected failed;
  failed.status = {rt::ExitKind::exited, -1};
  failed.err = run.error();
  return failed;
}

// Runs only where a client is installed and its daemon is down, the opposite of
// ContainersOfABusyboxImage. The container's name need not exist, as the request never gets as far
// as a daemon.
TEST(RealDocker, ClientWithoutDaemon) {
  auto docker = real_docker();
  if (!docker) GTEST_SKIP() << "no docker client on this machine";
  auto info = docker_run(*docker, {"info"});
  if (info.status.success()) GTEST_SKIP() << "a Docker daemon answers here (RealDocker.ContainersOfABusyboxImage runs)";
  // Other failures of docker info lead to other messages than the one expected below, so they skip
  // the test instead of failing it.
  if (info.err.find("Cannot connect to the Docker daemon") == std::string::npos)
    GTEST_SKIP() << "docker info failed otherwise: " << info.err;
  Ssh ssh{.docker_program = *docker};
  EXPECT_EQ(remote_exec(std::nullopt, kHang, ssh, {.name = "velmo-test-none", .kind = RemoteKind::docker}, "true"),
            fail("Docker не запущен — откройте Docker Desktop (или OrbStack) и повторите"));
}

// An image made here from the busybox binary (no registry), and containers of it, all removed
// at the end.
class BusyboxImage {
 public:
  // Leaves ready() false when tar or a docker step fails, but the file operations throw, so the
  // caller checks for /bin/busybox first. Since the constructor finishes in the first case, the
  // destructor still runs and removes whatever had been made.
  BusyboxImage(std::string docker, const TempDir& dir) : m_docker(std::move(docker)) {
    // The process id keeps test processes that share a daemon apart: pid 4242 gives
    // velmo-test-running-4242.
    const std::string tag = std::to_string(::getpid());
    m_image = "velmo-test-busybox:" + tag;
    m_running = "velmo-test-running-" + tag;
    m_stopped = "velmo-test-stopped-" + tag;
    fs::path root = dir / "rootfs";
    fs::create_directories(root / "bin");
    // The image gets no shared libraries, so the binary must be statically linked to run in it.
    fs::copy_file("/bin/busybox", root / "bin/busybox");
    // Busybox picks the applet by the name it is called under. The link target is relative, so it
    // also resolves inside the container.
    for (const char* applet : {"sh", "cat", "sleep", "echo", "true"}) fs::create_symlink("busybox", root / "bin" / applet);
    auto tar = rt::run_collect({.argv = {"tar", "-C", root.string(), "-cf", (dir / "rootfs.tar").string(), "."}}, {},
                               {.time_limit = 120s});
    // The order matters: both containers need the imported image, and && stops at the first
    // failure. "run -d" with a ten-minute sleep gives a running container; "create" without a
    // start gives the stopped one.
    m_ready = tar && tar->status.success() &&
              docker_run(m_docker, {"import", (dir / "rootfs.tar").string(), m_image}).status.success() &&
              docker_run(m_docker, {"run", "-d", "--name", m_running, m_image, "sleep", "600"}).status.success() &&
              docker_run(m_docker, {"create", "--name", m_stopped, m_image, "sleep", "600"}).status.success();
  }
  ~BusyboxImage() {
    // Containers go before the image they use, and -f also removes the running one. Results are
    // ignored, because after a failed set-up some of these may not exist.
    docker_run(m_docker, {"rm", "-f", m_running, m_stopped});
    docker_run(m_docker, {"rmi", "-f", m_image});
  }
  bool ready() const { return m_ready; }
  const std::string& running() const { return m_running; }
  const std::string& stopped() const { return m_stopped; }

 private:
  std::string m_docker, m_image, m_running, m_stopped;
  bool m_ready = false;
};

TEST(RealDocker, ContainersOfABusyboxImage) {
  auto docker = real_docker();
  if (!docker) GTEST_SKIP() << "no docker client on this machine";
  if (!docker_run(*docker, {"info"}).status.success()) GTEST_SKIP() << "no Docker daemon answers here";
  if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed";
  TempDir dir;
  // Declared after dir, so the containers and the image are removed before the folder is.
  BusyboxImage image(*docker, dir);
  ASSERT_TRUE(image.ready());
  Ssh ssh{.docker_program = *docker};
  RemoteTarget running{.name = image.running(), .kind = RemoteKind::docker};
  // The input ends without a newline, so what echo prints follows the \x01 directly. $0 is "sh"
  // because no name is passed after the command, which gives "it's\n\x01" + "sh\n".
  auto echoed = remote_exec("it's\n\x01", kHang, ssh, running, "cat; echo \"$0\"");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->out, "it's\n\x01sh\n");
  // Here the real daemon's wording has to be recognised: a container created but never started,
  // and then a name that does not exist.
  EXPECT_EQ(remote_exec(std::nullopt, kHang, ssh, {.name = image.stopped(), .kind = RemoteKind::docker}, "true"),
            fail(fmt::format("контейнер {0} остановлен — запустите его (docker start {0})", image.stopped())));
  EXPECT_EQ(remote_exec(std::nullopt, kHang, ssh, {.name = image.running() + "-gone", .kind = RemoteKind::docker}, "true"),
            fail(fmt::format("контейнера {}-gone нет — проверьте имя (docker ps)", image.running())));
}

}  // namespace
}  // namespace velmo

// Remote runs over a real ssh client and server on 127.0.0.1: what reaches sh on the host, the
// input and output bytes, the time limit, the failures of keys, host keys and connections, and
// shared connections.
#include "remote/remote_run.hpp"

#include "support/loopback_sshd.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LoopbackSshd;

// Only catches a hang.
constexpr auto kHang = 60s;

// gtest's ASSERT macros cannot be used in a function that returns a value, so a failed start is
// recorded here and gives null. The tests assert on the pointer before they use it.
std::unique_ptr<LoopbackSshd> start_sshd() {
  auto sshd = LoopbackSshd::start();
  EXPECT_TRUE(sshd) << sshd.error();
  return sshd ? std::move(*sshd) : nullptr;
}

// The client without shared connections.
Ssh plain_client() { return {.ssh_program = testing::test_ssh_program().string()}; }

// What the same line prints when given to a local sh -c.
rt::Collected run_locally(const std::string& line) {
  // Goes through sh -c with no further arguments, so $0 is sh and $# is 0, and the line that
  // prints them gives sh0. The remote side has to match that.
  auto run = rt::run_collect({.argv = {"sh", "-c", line}}, {}, {.time_limit = kHang});
  EXPECT_TRUE(run) << run.error();
  return run ? std::move(*run) : rt::Collected{};
}

TEST(LoopbackSsh, CommandLinesReachShUnchanged) {
  auto sshd = start_sshd();
  ASSERT_TRUE(sshd);
  // With a full Docker path, so that reading the programs runs no search for the Docker client.
  Ssh published = plain_client();
  published.docker_program = "/velmo-test/docker";
  // run_remote_blocking below takes no client, unlike remote_exec, so the programs are published
  // before the loop.
  publish_remote_programs(published);
  // The lines mix quotes, backslashes, expansions and newlines, which one unquoting too many or
  // too few would change. The last one prints the bytes 1 and 255, so the output must be carried
  // as raw bytes and not as text.
  const std::vector<std::string> lines{
      "echo 'single quoted' \"double quoted\"",
      "echo \"it's\" 'say \"hi\"'",
      "x=5; echo $x \"$x\" '$x' \\$x ${x}y",
      "printf '%s|' 'back\\slash' \"back\\\\slash\" back\\\\slash",
      "echo one\necho 'two\nlines'\n\necho three",
      "printf '%s' \"$0\" \"$#\"",
      "",
      "echo `echo sub` $(echo sub) | tr a-z A-Z; exit 7",
      "printf 'tab\\there\\001\\377'",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The local sh gives the expected output and exit code, so no expected text is written out by
    // hand.
    rt::Collected local = run_locally(line);
    auto remote = remote_exec(std::nullopt, kHang, plain_client(), sshd->target(), line);
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ(remote->out, local.out);
    EXPECT_EQ(remote->code, local.status.code);
    auto blocking = run_remote_blocking(sshd->target(), line);
    ASSERT_TRUE(blocking) << blocking.error();
    EXPECT_EQ(blocking->out, local.out);
  }
}

TEST(LoopbackSsh, InputBytesComeBackThroughCat) {
  auto sshd = start_sshd();
  ASSERT_TRUE(sshd);
  std::string input;
  // 7 is odd, so i * 7 modulo 256 takes each byte value once in every 256 steps, zero and newline
  // included. The megabyte is more than a pipe usually holds, so input has to be written while
  // output is being read, or both ends would wait for each other.
  for (int i = 0; i < 1 << 20; ++i) input += static_cast<char>((i * 7) % 256);
  auto echoed = remote_exec(input, kHang, plain_client(), sshd->target(), "cat");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->out.size(), input.size());
  // Compared as a bool, so that a failure does not print two megabytes.
  EXPECT_TRUE(echoed->out == input);
  EXPECT_EQ(echoed->code, 0);
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  // Stays -1 when the file is missing or empty, and text that is no number gives 0, so the
  // caller's check for a value above zero catches both.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

TEST(LoopbackSsh, TimeLimitEndsTheClientsWholeGroup) {
  auto sshd = start_sshd();
  ASSERT_TRUE(sshd);
  // A front that tells the client's pid, which is its group's id, and runs the client.
  testing::TempDir dir;
  const fs::path front = dir / "ssh";
  // exec keeps the process id, so the number written before it is also the client's. The paths are
  // quoted in case the temp folder's name has blanks.
  testing::write_file(front, "#!/bin/sh\necho $$ > " + shell_quote((dir / "pid").string()) + "\nexec " +
                                 shell_quote(testing::test_ssh_program().string()) + " \"$@\"\n");
  ::chmod(front.c_str(), 0755);

  // A command that would run for ever; nothing ends it on the server when the client goes, so
  // it writes until its output has no reader.
  const std::string line = "while echo .; do sleep 0.2; done";
  auto run = remote_exec(std::nullopt, 1s, {.ssh_program = front.string()}, sshd->target(), line);
  // The message gives the limit in seconds, the 1s passed above.
  EXPECT_EQ(run, fail(fmt::format("сервер {}@127.0.0.1:{} не ответил за 1 с", sshd->user(), sshd->port())));
  pid_t group = read_pid(dir / "pid");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testing::wait_group_gone(group, kHang));
}

TEST(LoopbackSsh, FailuresOfTheConnectionAndTheCommandsOwnExit) {
  auto sshd = start_sshd();
  ASSERT_TRUE(sshd);
  const std::string name = remote_target_text(sshd->target());
  auto run = [&](const RemoteTarget& target, const std::string& line) {
    return remote_exec(std::nullopt, kHang, plain_client(), target, line);
  };

  // A command's own non-zero exit is a result and not an error, with the two streams kept apart.
  EXPECT_EQ(run(sshd->target(), "echo out; echo err >&2; exit 1"), (RemoteOutput{.out = "out\n", .err = "err\n", .code = 1}));
  // ssh itself exits with 255 on its own errors, so a command that does the same is taken for a
  // lost connection. If it wrote to standard error, as in the next check, that text takes the
  // place of the general message.
  EXPECT_EQ(run(sshd->target(), "exit 255"), fail("нет связи с сервером " + name));
  EXPECT_EQ(run(sshd->target(), "echo 'disk full' >&2; exit 255"), fail("сервер " + name + ": disk full"));

  int closed_port = testing::free_port();
  RemoteTarget nobody = sshd->target();
  nobody.port = static_cast<std::uint16_t>(closed_port);
  EXPECT_EQ(run(nobody, "true"), fail(fmt::format("нет связи с сервером {}: ssh: connect to host 127.0.0.1 port {}: "
                                                  "Connection refused",
                                                  remote_target_text(nobody), closed_port)));

  // Another key for this server in the known hosts.
  const fs::path other_key = sshd->folder() / "other_host_key";
  ASSERT_TRUE(testing::make_ssh_key(other_key));
  // Kept so that the server's true key can be put back after the mismatch check.
  const std::string known = testing::read_file(sshd->known_hosts());
  ASSERT_NE(known, "") << "the first run added the server's key";
  // An entry for a port other than 22 is written as [host]:port.
  testing::write_file(sshd->known_hosts(), fmt::format("[127.0.0.1]:{} {}", sshd->port(),
                                                       testing::read_file(other_key.string() + ".pub")));
  EXPECT_EQ(run(sshd->target(), "true"),
            fail("ключ сервера " + name + " не совпадает с известным (~/.ssh/known_hosts) — проверьте, тот ли это сервер"));
  // Has to come before the next check: the client verifies the host key before it logs in, so the
  // mismatch would hide the refused login.
  testing::write_file(sshd->known_hosts(), known);

  // The client's key taken out of authorized_keys.
  testing::write_file(sshd->authorized_keys(), "");
  // Comes last, because authorized_keys stays empty and no later run could log in.
  EXPECT_EQ(run(sshd->target(), "true"),
            fail(fmt::format("сервер {0} не пустил по ключу: настройте вход по ключу (ssh-copy-id {0}) — пароли "
                             "приложение не спрашивает",
                             name)));
}

std::vector<fs::path> sockets_in(const fs::path& dir) {
  std::vector<fs::path> sockets;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_socket()) sockets.push_back(entry.path());
  }
  return sockets;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Moves on by one character after a match, so overlapping matches count too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(LoopbackSsh, RunsShareOneConnectionThroughTheControlFolder) {
  auto sshd = start_sshd();
  ASSERT_TRUE(sshd);
  Ssh ssh = plain_client();
  ssh.control_dir = prepare_control_dir(sshd->folder() / "data");
  ASSERT_TRUE(ssh.control_dir) << "the test folder's path is too long for a control folder";
  // The first run leaves a master connection open behind it, so the server is told of the folder
  // before any run.
  sshd->end_masters_with_server(*ssh.control_dir);

  auto first = remote_exec(std::nullopt, kHang, ssh, sshd->target(), "echo first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->out, "first\n");
  auto sockets = sockets_in(*ssh.control_dir);
  ASSERT_EQ(sockets.size(), 1u) << "the master's socket is in the control folder";

  auto second = remote_exec("second\n", kHang, ssh, sshd->target(), "cat");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->out, "second\n");
  // The same single path as before: the second run added no socket of its own.
  EXPECT_EQ(sockets_in(*ssh.control_dir), sockets);
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  // The server writes its log in its own time, so the line may come after the run has returned.
  // The wait ends at the first login, and the check after it then refuses a second one.
  while (count_of(sshd->log(), "Accepted publickey") == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count_of(sshd->log(), "Accepted publickey"), 1u) << "the second run used the first one's connection\n"
                                                             << sshd->log();
}

}  // namespace
}  // namespace velmo

// The remote half of the agent's shell commands without a target: the marker filter over chunked
// output, the wrapper run by a local sh, and which group ids a handle kills when it goes.
#include "remote/remote_shell.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Scanned {
  std::string shown;
  std::optional<std::uint32_t> group;
};

// The chunks through one scanner, then the hold released as the tools do at the output's end.
Scanned scan(const std::vector<std::string>& chunks) {
  PgMarkerScanner scanner;
  Scanned scanned;
  for (const std::string& chunk : chunks) {
    PgMarkerPass pass = strip_pg_marker(scanner, chunk);
    scanned.shown += pass.text;
    if (pass.group) {
      EXPECT_FALSE(scanned.group) << "a second id";
      scanned.group = pass.group;
    }
  }
  scanned.shown += release_pg_marker_hold(scanner);
  return scanned;
}

TEST(PgMarker, ChunksGiveTheShownTextAndTheGroup) {
  std::string lines;
  while (lines.size() < 20000) lines += "line of ordinary output\n";
  struct Case {
    std::vector<std::string> chunks;
    std::string shown;
    std::optional<std::uint32_t> group;
  };
  const std::vector<Case> cases{
      {{"__VELMO_PG=4242\n", "out"}, "out", 4242},
      {{"__VELMO_PG=4242\nout\n"}, "out\n", 4242},
      {{"__VELMO_P", "G=4242\nx"}, "x", 4242},
      {{"_", "_VELMO_PG=", "42", "42\r\n", "x"}, "x", 4242},
      {{"__VELMO_PG=4242\r\nx"}, "x", 4242},
      {{"__VELMO_PG= +4242 \n"}, "", 4242},
      {{"__VELMO_PG=4294967295\n"}, "", 4294967295u},
      // No id, and later lines are never looked at again.
      {{"__VELMO_PG=\n", "__VELMO_PG=7\n"}, "__VELMO_PG=7\n", std::nullopt},
      {{"__VELMO_PG=4294967296\nx"}, "x", std::nullopt},
      {{"__VELMO_PG=12ab\nx"}, "x", std::nullopt},
      // Only at the start of a line, and only near the start of the output.
      {{"motd\n__VELMO_PG=9\nout"}, "motd\nout", 9},
      {{"say __VELMO_PG=9\n"}, "say __VELMO_PG=9\n", std::nullopt},
      {{lines, "__VELMO_PG=9\nout"}, lines + "__VELMO_PG=9\nout", std::nullopt},
      // What is held at the end: shown unless it is the head of a marker line.
      {{"__VEL"}, "__VEL", std::nullopt},
      {{"__VELMO_PG=42"}, "", std::nullopt},
      {{"__VELMO_PG=" + std::string(40, '1')}, "__VELMO_PG=" + std::string(40, '1'), std::nullopt},
      {{"partial", " line\n__VELMO_PG=5\n"}, "partial line\n", 5},
  };
  for (const auto& [chunks, shown, group] : cases) {
    SCOPED_TRACE(chunks.front().substr(0, 40));
    Scanned scanned = scan(chunks);
    EXPECT_EQ(scanned.shown, shown);
    EXPECT_EQ(scanned.group, group);
  }
}

// The wrapper as the target's sh runs it: the marker line with the shell's own group first, then
// the command's output from the folder, standard error merged.
TEST(RemoteShellWrapper, ReportsTheGroupAndRunsTheLineInTheFolder) {
  TempDir dir;
  const std::string wrapper =
      remote_shell_wrapper(remote_shell_inner_script(dir.path().string(), "pwd; echo \"$VELMO_AGENT\" >&2; exit 4"));
  // A home of the test's own: the login shell reads its start files.
  auto run = rt::run_collect({.argv = {"sh", "-c", wrapper}, .env = {{"HOME", dir.path().string()}}}, {},
                             {.time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 4);
  PgMarkerScanner scanner;
  PgMarkerPass pass = strip_pg_marker(scanner, run->out);
  ASSERT_TRUE(pass.group) << run->out;
  EXPECT_GT(*pass.group, 1u);
  EXPECT_EQ(pass.text, dir.path().string() + "\n1\n");
}

// A stand-in for ssh that appends its last argument (the command line) to a file, one a line.
std::string appending_ssh(const TempDir& dir) {
  const auto program = dir / "ssh";
  testing::write_file(program, "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s\\n' \"$last\" >> \"$0.record\"\n");
  ::chmod(program.c_str(), 0755);
  return program.string();
}

TEST(RemoteProcessGroup, OnlyAnIdAboveOneIsKilledWhenTheHandleGoes) {
  TempDir dir;
  const Ssh ssh{.ssh_program = appending_ssh(dir)};
  const RemoteTarget target{.name = "host.invalid"};
  for (std::uint32_t id : {0u, 1u}) {
    RemoteProcessGroup handle(ssh, target);
    handle.set_group(id);
    EXPECT_FALSE(handle.group());
  }
  {
    auto handle = owned_remote_context(RemoteProjectPlace{.place = {.target = target, .path = "/srv"}, .ssh = ssh});
    ASSERT_TRUE(handle);
    handle->set_group(4242);
    // A moved-from handle kills nothing; the new owner kills once.
    RemoteProcessGroup moved = std::move(*handle);
    EXPECT_FALSE(handle->group());
    kill_remote_process_group(moved);
    EXPECT_FALSE(moved.group());
  }
  EXPECT_FALSE(owned_remote_context(std::filesystem::path("/srv")));
  const auto record = dir / "ssh.record";
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       testing::read_file(record).empty() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  // Once the one kill has written, any other would have started before it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testing::read_file(record),
            "sh -c 'kill -TERM -4242 2>/dev/null; sleep 1; kill -KILL -4242 2>/dev/null; true'\n");
}

}  // namespace
}  // namespace velmo

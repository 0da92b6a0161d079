// A remote project's path arithmetic, and its file operations through the stand-in clients
// (tests/support/remote): fake-docker runs the scripts with this machine's sh, so a stand-in put
// first on PATH plays a target's own programs; recording-ssh shows the command line that would
// reach the target.
#include "agent/tools/remote_project_files.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/read_tool.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo::tools::remote_files_test {

namespace fs = std::filesystem;
using ::velmo::testing::ScopedEnv;
using ::velmo::testing::TempDir;

std::string support_program(const std::string& name) {
  return (::velmo::testing::source_dir() / "tests/support/remote" / name).string();
}

const RemoteTarget kContainer{.name = "web", .kind = RemoteKind::docker};

Ssh fake_docker() { return {.docker_program = support_program("fake-docker")}; }

TEST(RemotePaths, ResolveAgainstTheProjectAndTheHomeFolder) {
  struct Case {
    std::string argument;
    std::string resolved;
  };
  const std::vector<Case> cases{
      {"", "/srv/app"},
      {"  ", "/srv/app"},
      {"src/main.rs", "/srv/app/src/main.rs"},
      {"~/x", "/home/me/x"},
      {" ~/src ", "/home/me/src"},
      {"~", "/home/me"},
      {"../y", "/srv/y"},
      {"/a//b/../c", "/a/c"},
      {"/", "/"},
      {"~user", "/srv/app/~user"},
  };
  // Spaces around the argument are trimmed, and an empty one means the project itself. "~" counts
  // as the home folder when it stands alone or before a slash, so "~user" is an ordinary name.
  // "../y" may leave the project: resolving does not confine the path, that is the job of the
  // contains check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(remote_resolve_path("/srv/app", "/home/me/", c.argument), c.resolved);
  }
}

TEST(RemotePaths, ContainsComparesWholeNames) {
  struct Case {
    std::string project;
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases{
      {"/srv/app", "/srv/app", true},
      {"/srv/app", "/srv/app/", true},
      {"/srv/app", "/srv/app/src/x", true},
      {"/srv/app", "/srv/app2", false},
      {"/srv/app", "/srv", false},
      {"/srv/app", "/srv/app/../etc/passwd", false},
      {"/", "/etc/passwd", true},
      {"/", "/", true},
  };
  // Dots are resolved before the comparison, so "/srv/app/../etc/passwd" is outside although it
  // starts with the project's path. "/srv/app2" shares the text but not the whole name. With "/"
  // as the project, each absolute path lies inside.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + " " + c.path);
    EXPECT_EQ(remote_place_contains(c.project, c.path), c.inside);
  }
}

TEST(RemotePaths, TheObjectWorksOnTheProbesFolder) {
  // The place says "/" and the probe says "/srv/app"; the checks below show that the probe's
  // folder replaces the one asked for and that its home serves for "~".
  RemoteProjectFiles files(fake_docker(), {.target = kContainer, .path = "/"},
                           {.path = "/srv/app", .home = "/root", .system = "Linux 6.1"});
  EXPECT_EQ(files.place().path, "/srv/app");
  EXPECT_EQ(files.resolve("notes.txt"), fs::path("/srv/app/notes.txt"));
  EXPECT_EQ(files.resolve("~/.profile"), fs::path("/root/.profile"));
  EXPECT_TRUE(files.contains("/srv/app/notes.txt"));
  EXPECT_FALSE(files.contains("/root/.profile"));
  EXPECT_FALSE(files.is_local());
  EXPECT_EQ(files.local_root(), std::nullopt);
}

TEST(RemoteErrors, ACodeReadsBackItsMessageAndIsNoGenericCondition) {
  std::error_code error = remote_error("сервер web: disk full");
  EXPECT_EQ(error.message(), "сервер web: disk full");
  // A caller that treats a missing file or a folder in its own way compares with these conditions,
  // so a failure of the connection must not match them.
  EXPECT_NE(error, std::errc::no_such_file_or_directory);
  EXPECT_NE(error, std::errc::is_a_directory);
}

// Stand-ins put first on PATH for the scripts that fake-docker runs here.
class StandIns {
 public:
  StandIns() : m_path("PATH", (m_dir.path().string() + ":" + std::getenv("PATH")).c_str()) {}

  void add(const std::string& name, const std::string& script) {
    const fs::path program = m_dir / name;
    ::velmo::testing::write_file(program, "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0755);
  }

 private:
  // Must stay above m_path: members are built in this order, and the new PATH is made from this
  // folder's path.
  TempDir m_dir;
  ScopedEnv m_path;
};

TEST(RemoteFiles, StatReadsTheBsdFormWhereGnuStatIsMissing) {
  TempDir dir;
  ::velmo::testing::write_file(dir / "it's a file.txt", "twelve bytes");
  ::chmod((dir / "it's a file.txt").c_str(), 0644);
  StandIns stand_ins;
  // A stat that knows only -f, as on BSD systems; it passes on to the real one with GNU's format.
  stand_ins.add("stat", "[ \"$1\" = -f ] || { echo \"stat: illegal option -- $1\" >&2; exit 1; }\n"
                        "exec /usr/bin/stat -c '%Y %s' \"$4\"\n");
  // The expected time is taken from the file itself through the system call. The word struct is
  // needed because a function has the same name.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "it's a file.txt").c_str(), &st), 0);

  FileStatResult result = remote_stat(fake_docker(), kContainer, (dir / "it's a file.txt").string());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->is_dir);
  EXPECT_EQ(result->size, 12u);
  ASSERT_TRUE(result->modified);
  // %Y prints whole seconds, so the fraction is left out of the comparison.
  EXPECT_EQ(result->modified->seconds, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
}

TEST(RemoteFiles, StatAnswersThatMakeNoSenseOrCarryOddNumbers) {
  TempDir dir;
  ::velmo::testing::write_file(dir / "f", "x");
  struct Case {
    std::string stat_program;  // the stand-in's script
    std::optional<std::uint64_t> time;
    std::uint64_t size;
  };
  const std::vector<Case> cases{
      // A time too large for 64 bits still counts as the first number: no time, and the size.
      {"echo '99999999999999999999999 7'", std::nullopt, 7},
      {"echo 'mtime: 1700000000 size: 5'", 1700000000, 5},
      {"echo '1700000000'", 1700000000, 0},
      {"echo 'nothing here'", std::nullopt, 0},
  };
  // The first number in the answer is the time and the second the size, whatever words stand
  // around them. "1700000000" alone gives a time and size 0; an answer without numbers gives no
  // time and size 0, and still counts as success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat_program);
    StandIns stand_ins;
    stand_ins.add("stat", c.stat_program + "\n");
    FileStatResult result = remote_stat(fake_docker(), kContainer, (dir / "f").string());
    ASSERT_TRUE(result) << result.error().message();
    // Seconds are all that the answer carries, so the nanoseconds are expected to be 0.
    EXPECT_EQ(result->modified, c.time ? std::optional(FileTime{*c.time, 0}) : std::nullopt);
    EXPECT_EQ(result->size, c.size);
  }

  // A shell whose "[" answers nothing the script expects.
  StandIns stand_ins;
  stand_ins.add("sh", "echo 'Welcome!'; echo 'motd' >&2\n");
  FileStatResult odd = remote_stat(fake_docker(), kContainer, "/x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "сервер ответил непонятно: Welcome!\nmotd");
}

TEST(RemoteFiles, ClientFailuresReachTheCallerAsTheirMessages) {
  // The variable tells fake-docker to fail as if the daemon were down. Stat, read and write must
  // then pass on the same message, so the user learns the cause whichever operation met it.
  ScopedEnv failure("VELMO_FAKE_DOCKER", "daemon-down");
  const std::string daemon_down = "Docker не запущен — откройте Docker Desktop (или OrbStack) и повторите";
  FileStatResult stat = remote_stat(fake_docker(), kContainer, "/x");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().message(), daemon_down);
  FileBytesResult read = remote_read_file(fake_docker(), kContainer, "/x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), daemon_down);
  EXPECT_EQ(remote_write_file(fake_docker(), kContainer, "/x", "y"), fail(daemon_down));
}

// The parent of "/a.txt" is "/", not an empty string; a parent found by cutting the text at the
// last slash would be empty here. The write itself is expected to fail, and what counts is the
// command line that recording-ssh has put down.
TEST(RemoteFiles, ARootFileMakesTheRootFolderFirst) {
  TempDir dir;
  ScopedEnv record("VELMO_SSH_RECORD", (dir / "record").c_str());
  const RemoteTarget host{.name = "nowhere.invalid"};
  Status written = remote_write_file({.ssh_program = support_program("recording-ssh")}, host, "/a.txt", "x");
  ASSERT_FALSE(written);
  const std::string recorded = ::velmo::testing::read_file(dir / "record");
  // The line as ssh passes it on: quoted once more for the target's login shell.
  EXPECT_NE(recorded.find(R"(mkdir -p -- '\''/'\'' || exit 1)"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"(p='\''/a.txt'\'')"), std::string::npos) << recorded;
}

// Follows a stop request from the caller's token down to the processes it must end. A hanging cat
// keeps the read waiting; the test then stops it and checks both the answer and the client's
// process group.
TEST(RemoteFiles, AStoppedReadEndsItsWaitAndTheClient) {
  TempDir dir;
  ::velmo::testing::write_file(dir / "notes.txt", "text");
  StandIns stand_ins;
  // A cat that hangs once it has said which group it runs in.
  stand_ins.add("cat", "ps -o pgid= -p $$ > " + shell_quote((dir / "group").string()) + "\nexec sleep 300\n");
  RemoteProjectFiles files(fake_docker(), {.target = kContainer, .path = dir.path().string()},
                           {.path = dir.path().string(), .home = dir.path().string(), .system = "Linux"});
  FileStamps stamps;
  std::stop_source stop;
  ToolOutput output;
  // read_tool_call blocks until the read ends, so it runs in a thread of its own and leaves this
  // one free to ask for the stop.
  std::thread reader([&] {
    output = read_tool_call({{"file_path", "notes.txt"}}, ReadContext{files, stamps, false, dir / "att"},
                            stop.get_token());
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until cat has written its group, so that the stop meets a read that is under way and not
  // one yet to start. The deadline keeps the test from waiting forever if cat is never reached.
  while (::velmo::testing::read_file(dir / "group").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  // The thread writes `output`, so it may be looked at only after the join.
  reader.join();
  // Not the client's time limit: the stop ended the wait.
  EXPECT_TRUE(output.is_error);
  EXPECT_NE(output.text.find(std::make_error_code(std::errc::operation_canceled).message()), std::string::npos)
      << output.text;
  const pid_t group = std::stoi(::velmo::testing::read_file(dir / "group"));
  // The sleep lasts 300 seconds, longer than this wait and the one above together, so the group
  // cannot vanish in time by simply finishing.
  EXPECT_TRUE(::velmo::testing::wait_group_gone(group, std::chrono::milliseconds(60000)));
}

}  // namespace velmo::tools::remote_files_test

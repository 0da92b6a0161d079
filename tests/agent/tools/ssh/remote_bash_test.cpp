// The Bash tool and its background tasks in a project folder on an SSH target: a real sshd on
// 127.0.0.1 whose login is this user, so the target's processes are this machine's and a test
// sees their groups. Shared connections on, as the program runs them.
#include "agent/tools/background_tasks.hpp"
#include "agent/tools/bash_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "remote/ssh.hpp"
#include "support/loopback_port.hpp"
#include "support/loopback_sshd.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::tools {
namespace {

using namespace std::chrono_literals;
using velmo::testing::LoopbackSshd;
using velmo::testing::wait_group_gone;

// Only catches a hang.
constexpr auto kHang = 60s;

// The command that writes its remote group to "pg" in the folder, then waits to be stopped.
constexpr const char* kWaitingCommand = "ps -o pgid= -p $$ > pg; sleep 300";

// Each test gets a server, data folder and task lists of its own. Commands go through call(),
// which joins place() and context(), while the remote process group comes back by way of the "pg"
// file. m_mutex guards m_streamed and m_groups, because output and group lookups may come from
// threads other than the test's.
class RemoteBash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login shell on the target reads the start files of a home of the test's own.
    std::filesystem::create_directories(m_data / "home");
    auto sshd = LoopbackSshd::start(velmo::testing::LoginStartFiles::skipped, {"HOME=" + (m_data / "home").string()});
    ASSERT_TRUE(sshd) << sshd.error();
    m_sshd = std::move(*sshd);
    m_ssh.ssh_program = velmo::testing::test_ssh_program().string();
    m_ssh.control_dir = prepare_control_dir(m_data.path());
    // prepare_control_dir may give no folder, so the server is told of one only when it exists.
    if (m_ssh.control_dir) m_sshd->end_masters_with_server(*m_ssh.control_dir);
    std::filesystem::create_directories(folder());
  }

  // Whatever a failed test left running on the "target" goes by its group.
  void TearDown() override {
    // A negative number signals the whole process group. A group that has already ended, or stands
    // in the list twice, only makes kill fail, which is ignored here.
    for (pid_t group : m_groups) ::kill(-group, SIGKILL);
  }

  std::filesystem::path folder() const { return m_data / "proj"; }

  // Without a port the place is the running server's own. With one, everything but the port stays
  // the same, so a test can aim at a port of its choice.
  ProjectPlace place(std::optional<std::uint16_t> port = std::nullopt) const {
    RemoteTarget target = m_sshd->target();
    if (port) target.port = port;
    return RemoteProjectPlace{.place = {.target = target, .path = folder().string()}, .ssh = m_ssh};
  }

  // The output callback holds a pointer to the fixture, and both lists are shared pointers, so a
  // started task is entered where the tests can reach it afterwards.
  ShellToolContext context(ProjectPlace project) {
    return {.project = std::move(project),
            .output = [this](std::string_view text) {
              std::lock_guard lock(m_mutex);
              m_streamed += text;
            },
            .reply_tasks = m_reply,
            .running_tasks = m_running};
  }

  ToolOutput call(const nlohmann::json& input, std::stop_token stop = {}) {
    return bash_tool_call(input, context(place()), stop);
  }

  // Gives a copy taken under the lock, so the caller can search it while output may still be
  // arriving.
  std::string streamed() {
    std::lock_guard lock(m_mutex);
    return m_streamed;
  }

  // The group the waiting command wrote, once it has.
  std::optional<pid_t> written_group() {
    std::string text = velmo::testing::read_file(folder() / "pg");
    // The shell creates "pg" before ps has written to it, so only a closing line feed shows that
    // the number is complete.
    if (text.find('\n') == std::string::npos) return std::nullopt;
    std::lock_guard lock(m_mutex);
    // stol skips the blanks ps may pad the number with. emplace_back returns the new element, so
    // the group is noted for TearDown and handed back in one step.
    return m_groups.emplace_back(static_cast<pid_t>(std::stol(text)));
  }

  // Polls every 10 ms and gives none after kHang, so callers must check the result before using
  // it.
  std::optional<pid_t> wait_for_group() {
    for (auto give_up = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < give_up;) {
      if (auto group = written_group()) return group;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last: the server goes away before the folder that holds its
  // login's home and the control directory.
  velmo::testing::TempDir m_data;
  std::unique_ptr<LoopbackSshd> m_sshd;
  Ssh m_ssh;
  // A background task is looked up in m_reply by the task tools, and in m_running by the kill at
  // the program's exit.
  std::shared_ptr<BackgroundTasks> m_reply = std::make_shared<BackgroundTasks>();
  std::shared_ptr<BackgroundTasks> m_running = std::make_shared<BackgroundTasks>();
  std::mutex m_mutex;
  std::string m_streamed;
  std::vector<pid_t> m_groups;  // every group a command wrote
};

TEST_F(RemoteBash, CommandsRunInTheFolderWithoutTheMarkerLine) {
  struct Case {
    std::string command;
    std::string text;
    int exit_code;
  };
  // The second case splits one CR LF pair between two printf calls, and it must still become a
  // single line feed; the last line end is dropped. In the third, read finds no input, hence "[]",
  // and standard error lands in the same text. An exit code of 3 is reported but is not a tool
  // error.
  const std::vector<Case> cases{
      {"pwd", folder().string(), 0},
      {"printf 'a\\r\\nb\\r'; printf '\\nc\\r\\n'", "a\nb\nc", 0},
      {"echo $VELMO_AGENT $NO_COLOR $PAGER $TERM; read x; echo \"[$x]\" >&2; exit 3",
       "1 1 cat dumb\n[]\nКод выхода: 3", 3},
      {"true", "(нет вывода)", 0},
  };
  for (const auto& [command, text, exit_code] : cases) {
    SCOPED_TRACE(command);
    ToolOutput result = call({{"command", command}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.text, text);
    EXPECT_EQ(result.meta["exitCode"], exit_code);
  }
  // The texts above cover only the final results; the marker could still have slipped into what
  // was streamed on the way.
  EXPECT_EQ(streamed().find("__VELMO_PG"), std::string::npos) << streamed();
}

TEST_F(RemoteBash, AStopAndTheTimeLimitKillTheRemoteGroup) {
  {
    std::stop_source stop;
    // The stop is requested only once "pg" is complete, so there is a known remote group to kill.
    // The thread is declared after the stop source and joins at the end of the block, before the
    // source is destroyed.
    std::jthread stopper([&] {
      if (wait_for_group()) stop.request_stop();
    });
    ToolOutput result = call({{"command", kWaitingCommand}}, stop.get_token());
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, "cancelled");
  }
  auto group = written_group();
  ASSERT_TRUE(group);
  EXPECT_TRUE(wait_group_gone(*group, kHang));

  // Without this, the second half could read the first command's group, which is already gone, and
  // pass for the wrong reason.
  std::filesystem::remove(folder() / "pg");
  // The limit must leave time to connect and write "pg", since the group is read below without
  // waiting.
  ToolOutput result = call({{"command", kWaitingCommand}, {"timeout", 5000}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.meta["timedOut"], true);
  group = written_group();
  ASSERT_TRUE(group);
  EXPECT_TRUE(wait_group_gone(*group, kHang));
}

TEST_F(RemoteBash, TaskStopAndTheProgramsExitKillABackgroundTasksGroup) {
  for (bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "at exit" : "TaskStop");
    // Clears the group of the round before, which wait_for_group would otherwise return at once.
    // In the first round there is nothing to remove, and that is no error.
    std::filesystem::remove(folder() / "pg");
    ToolOutput started =
        call({{"command", std::string("echo started; ") + kWaitingCommand}, {"run_in_background", true}});
    ASSERT_FALSE(started.is_error) << started.text;
    const std::string id = started.meta["background"];
    // Seeing "started" proves that the command is running on the target before anything tries to
    // kill it.
    ToolOutput first = task_output_call({{"task_id", id}, {"wait_seconds", 60}}, *m_reply, {});
    EXPECT_EQ(first.text, "started\nЗадача ещё идёт.");
    auto group = wait_for_group();
    ASSERT_TRUE(group);
    if (at_exit) {
      // This path is given only the list of running tasks and no id, unlike TaskStop, which finds
      // one task in the reply's list.
      kill_running_background_tasks(*m_running);
    } else {
      EXPECT_EQ(task_stop_call({{"task_id", id}}, *m_reply).text, "Задача " + id + " остановлена.");
    }
    EXPECT_TRUE(wait_group_gone(*group, kHang));
  }
}

TEST_F(RemoteBash, NoConnectionIsTheClassifiedError) {
  const int port = velmo::testing::free_port();
  ASSERT_GT(port, 0);
  // The fixture's server is up and only the port differs, so the failure comes from the
  // connection. It must be reported as an error naming user, address and port, and not as a time
  // limit.
  ToolOutput result = bash_tool_call({{"command", "pwd"}}, context(place(static_cast<std::uint16_t>(port))), {});
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.text.starts_with("нет связи с сервером " + m_sshd->user() + "@127.0.0.1:" +
                                      std::to_string(port)))
      << result.text;
  EXPECT_EQ(result.meta["timedOut"], false);
}

}  // namespace
}  // namespace velmo::tools

/*
 * Runs foreground commands through the bash tool on real shells and checks the reply's text, its
 * metadata, the live output and the processes left afterwards. BashFixture supplies the project
 * folder and the shell, and collects the streamed pieces under a mutex, so a test can watch the
 * output from one thread while the call blocks in another. Tests about killing have the shell
 * print "$$", which is also the id of its process group, and then look for members of that group.
 * Time limits and the shell's command line are also checked directly, without running anything.
 */
#include "agent/tools/bash_tool.hpp"

#include "agent/tools/shell_process.hpp"
#include "agent/tools/tool_result.hpp"
#include "shell_project.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmo::testing::live_group_members;
using velmo::testing::wait_group_gone;

// A project under the shell given, with the call's live output recorded.
class BashFixture {
 public:
  explicit BashFixture(const char* shell = "/bin/bash") : m_project(shell) {}

  std::filesystem::path project() const { return m_project.folder(); }

  ToolOutput call(const nlohmann::json& input, std::stop_token stop = {}) {
    // Each call gets a fresh reply table and no table of the program, so only the streamed pieces
    // carry over from one call to the next. The sink captures this, so the fixture must outlive
    // the call.
    ShellToolContext context{.project = project(),
                             .output = [this](std::string_view text) {
                               std::lock_guard lock(m_mutex);
                               // The piece is copied into a string under the lock, as the view
                               // need not stay valid after the sink returns.
                               m_streamed.emplace_back(text);
                               m_output_came.notify_all();
                             },
                             .reply_tasks = std::make_shared<BackgroundTasks>(),
                             .running_tasks = nullptr};
    return bash_tool_call(input, context, stop);
  }

  std::vector<std::string> streamed() {
    std::lock_guard lock(m_mutex);
    return m_streamed;
  }

  // Waits until the call has streamed some output; false after a minute.
  bool wait_for_output() {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping, so output that came before this call is not
    // missed.
    return m_output_came.wait_for(lock, 60s, [this] { return !m_streamed.empty(); });
  }

 private:
  testing::ShellProject m_project;
  std::mutex m_mutex;
  std::condition_variable m_output_came;
  std::vector<std::string> m_streamed;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

struct ForegroundCase {
  std::string command;
  std::string text;
  int exit_code;
};

// The same table runs under a login bash and under dash, which gets "-c" only.
TEST(BashTool, ForegroundResultsUnderBashAndDash) {
  const std::string x40000(40000, 'x');
  // Of 40000 characters the first and last 15000 are kept, which leaves 10000 for the note in the
  // middle.
  const std::string cut = std::string(15000, 'x') + "\n… [пропущено 10000 символов] …\n" + std::string(15000, 'x');
  // A non-zero exit code is added to the text but does not make the call an error. The two printf
  // calls send the halves of one two-byte letter 0.1 s apart, and it must come out whole. "cat"
  // returns at once because its input is empty, and the last row shows that output arriving
  // shortly after the shell's end is still included.
  const std::vector<ForegroundCase> cases = {
      {"true", "(нет вывода)", 0},
      {"exit 3", "(нет вывода)\nКод выхода: 3", 3},
      {"kill -9 $$", "(нет вывода)\nКод выхода: -1", -1},
      {"printf '\\320'; sleep 0.1; printf '\\260'", "а", 0},
      {"echo $VELMO_AGENT $NO_COLOR $PAGER $GIT_PAGER $GIT_TERMINAL_PROMPT", "1 1 cat cat 0", 0},
      {"cat", "(нет вывода)", 0},
      {"echo err >&2", "err", 0},
      {"head -c 40000 /dev/zero | tr '\\0' x", cut, 0},
      {"(sleep 0.1; echo late) & echo early", "early\nlate", 0},
  };
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    BashFixture fixture(shell);
    for (const auto& [command, text, exit_code] : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + command);
      ToolOutput result = fixture.call({{"command", command}});
      EXPECT_FALSE(result.is_error);
      EXPECT_EQ(result.text, text);
      EXPECT_EQ(result.meta["exitCode"], exit_code);
      EXPECT_EQ(result.meta["timedOut"], false);
      EXPECT_TRUE(result.meta["durationMs"].is_number_unsigned() || result.meta["durationMs"].is_number_integer());
    }
    ToolOutput folder = fixture.call({{"command", "pwd"}});
    EXPECT_EQ(folder.text, fixture.project().string());
  }
}

TEST(BashTool, ShellCommandForTheProjectFolder) {
  velmo::testing::TempDir dir;
  {
    velmo::testing::ScopedEnv shell("SHELL", "/bin/sh");
    auto options = shell_command_for_place(dir.path(), "ls");
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->argv, (std::vector<std::string>{"/bin/sh", "-c", "ls"}));
    EXPECT_EQ(options->cwd, dir.path());
    // The group of its own is what lets a stop or a time limit reach the shell's children as well.
    EXPECT_TRUE(options->new_process_group);
  }
  {
    velmo::testing::ScopedEnv shell("SHELL", "/bin/bash");
    auto options = shell_command_for_place(dir.path(), "ls");
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->argv, (std::vector<std::string>{"/bin/bash", "-l", "-c", "ls"}));
  }
  auto missing = shell_command_for_place(dir / "gone", "ls");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "папки чата нет: " + (dir / "gone").string());
}

TEST(BashTool, BadInputAndAMissingFolderAreErrors) {
  BashFixture fixture;
  // A missing, blank or non-string command gets the same message.
  for (const nlohmann::json& input : {nlohmann::json::object(), nlohmann::json{{"command", "   "}},
                                      nlohmann::json{{"command", 5}}}) {
    ToolOutput result = fixture.call(input);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, "не задано поле «command»");
  }
  // The folder goes after the fixture was set up and used, so the check has to be made at each
  // call.
  std::filesystem::remove(fixture.project());
  ToolOutput result = fixture.call({{"command", "true"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "папки чата нет: " + fixture.project().string());
}

TEST(BashTool, TimeLimitsAndTheirStopNote) {
  struct LimitCase {
    nlohmann::json input;
    std::chrono::milliseconds limit;
  };
  // No timeout and a timeout of 0 both mean the default of 120 s; 700000 is held to the maximum of
  // 600 s, and a number given as a string is accepted.
  const std::vector<LimitCase> cases = {
      {nlohmann::json::object(), 120s}, {{{"timeout", 0}}, 120s},     {{{"timeout", 600000}}, 600s},
      {{{"timeout", 700000}}, 600s},    {{{"timeout", "1500"}}, 1500ms},
  };
  for (const auto& [input, limit] : cases) EXPECT_EQ(bash_time_limit(input), limit) << input.dump();

  EXPECT_EQ(format_time_limit(1500ms), "1,5 с");
  EXPECT_EQ(format_time_limit(120s), "120 с");
  // At the maximum the note offers only the background; the shorter limit in the next test also
  // gets the advice to raise the timeout.
  EXPECT_EQ(bash_stop_note(600s),
            "\nКоманда остановлена: дольше 600 с. Если ей нужно больше времени, запустите её в фоне — "
            "run_in_background: true, вывод — TaskOutput; поиск по большой папке сузьте (Grep по нужной папке)");
}

// The limit kills the whole group, and the call says how to give the command more time.
TEST(BashTool, ACommandPastItsLimitIsStoppedWithItsGroup) {
  BashFixture fixture;
  auto started = Clock::now();
  // The limit of 1.5 s falls before the shell's own end at 5 s, and the "sleep 60" would survive
  // if only the shell were killed.
  ToolOutput result = fixture.call({{"command", "sleep 60 & echo $$; sleep 5"}, {"timeout", 1500}});
  // The bound leaves 100 ms of slack below the limit.
  EXPECT_GE(Clock::now() - started, 1400ms);
  EXPECT_TRUE(result.is_error); // not the shell's own end after 5 s
  // The pid is read from the "output" field, which has the command's output without the stop note.
  const std::string pid = result.meta["output"].get<std::string>();
  EXPECT_TRUE(result.text.ends_with(
      "\nКоманда остановлена: дольше 1,5 с. Если ей нужно больше времени, запустите её с timeout до 600000 (мс) "
      "или в фоне — run_in_background: true, вывод — TaskOutput; поиск по большой папке сузьте (Grep по нужной "
      "папке)"))
      << result.text;
  EXPECT_EQ(result.meta["timedOut"], true);
  EXPECT_EQ(result.meta["exitCode"], -1);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_group_gone(std::stoi(pid), 30s)); // long before the "sleep 60" would end
}

// What the shell started in the background outlives the call, which returns with the shell: a
// call that waited for the background process would run into its limit and fail.
TEST(BashTool, ABackgroundedProcessOutlivesTheCall) {
  BashFixture fixture;
  ToolOutput result = fixture.call({{"command", "sleep 100 & echo $$"}, {"timeout", 30000}});
  ASSERT_FALSE(result.is_error) << result.text;
  pid_t group = std::stoi(result.text);
  // The shell has ended, but its pid still names the group as long as the sleep is in it. The call
  // leaves that process alone, so the test has to kill the group itself.
  EXPECT_FALSE(live_group_members(group).empty());
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(wait_group_gone(group, 30s));
}

TEST(BashTool, AStopKillsTheWholeGroup) {
  BashFixture fixture;
  std::stop_source stop;
  ToolOutput result;
  // The call blocks until it is stopped, so it gets its own thread. result is written there and
  // may be read only after the join.
  std::thread call([&] { result = fixture.call({{"command", "sleep 100 & sleep 100 & echo $$; wait"}}, stop.get_token()); });
  ASSERT_TRUE(fixture.wait_for_output());
  // The pid is the command's only output and is printed after both sleeps are started, so its
  // arrival means that the group is complete.
  pid_t group = std::stoi(fixture.streamed().front());
  EXPECT_EQ(live_group_members(group).size(), 3u);
  stop.request_stop();
  call.join();
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(wait_group_gone(group, 30s)); // long before the sleeps would end
}

// Every piece of the output reaches the live sink, in order, before the call returns.
TEST(BashTool, TheLiveOutputIsTheWholeOutputInOrder) {
  BashFixture fixture;
  // The numbers make 108894 bytes, well past the 30000 characters that the reply's text keeps, so
  // both the live pieces and the "output" field must be free of that cut.
  ToolOutput result = fixture.call({{"command", "for i in $(seq 1 20000); do echo $i; done"}});
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  // The pieces are joined first because where one ends and the next begins depends on timing.
  EXPECT_EQ(joined(fixture.streamed()), expected);
  EXPECT_EQ(result.meta["output"], expected);
}

}  // namespace
}  // namespace velmo::tools

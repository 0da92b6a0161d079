/*
 * Runs background tasks through the bash tool with real shells, and checks how their output is
 * read, how they are stopped and what happens to their processes. TaskFixture holds the reply's
 * table and the program's; a start gets both, while reads, stops and look-ups go through the
 * reply's table by task id. Each read takes only what came since the last one, so the order of
 * reads within a test matters. The tests of limits, look-up, summaries and trimming mostly use
 * made tasks that have no process behind them. Waits on real processes have deadlines, so a
 * failure shows up as a failed check and not as a hang.
 */
#include "agent/tools/background_tasks.hpp"

#include "agent/tools/bash_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/blocked.hpp"
#include "runtime/process.hpp"
#include "shell_project.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmo::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmo::testing::live_group_members;
using velmo::testing::wait_group_gone;

// A reply's table and the program's, and a project for the commands.
class TaskFixture {
 public:
  // Ends whatever a test left running, also when an ASSERT returned early, so no long sleep
  // outlives its test. The body runs before the members are destroyed, so the project folder still
  // exists while the tasks are killed.
  ~TaskFixture() {
    for (const auto& [id, task] : *reply->lock()) kill_background_task(*task);
  }

  // Starts the command in the background; its task id.
  std::string start(const std::string& command) {
    // Both tables are the fixture's own, so tasks from several starts gather in them and count
    // together towards the reply's limit.
    ShellToolContext context{.project = m_project.folder(), .reply_tasks = reply, .running_tasks = running};
    ToolOutput result = bash_tool_call({{"command", command}, {"run_in_background", true}}, context, {});
    EXPECT_FALSE(result.is_error) << result.text;
    std::string id = result.meta.value("background", "");
    EXPECT_EQ(result.text, "Команда запущена в фоне, задача " + id +
                               ". Её вывод — TaskOutput, остановить — TaskStop.");
    return id;
  }

  // With the default wait of 0 it reports what is there now. Output handed out here is gone for
  // later calls, so a test that needs it must keep it.
  ToolOutput output(const std::string& id, double wait = 0) {
    return task_output_call({{"task_id", id}, {"wait_seconds", wait}}, *reply, {});
  }

  // The group of a task whose first output is "echo $$".
  pid_t group_of(const std::string& id) { return std::stoi(output(id, 10).meta["output"].get<std::string>()); }

  std::filesystem::path folder() const { return m_project.folder(); }

  std::shared_ptr<BackgroundTasks> reply = std::make_shared<BackgroundTasks>();
  std::shared_ptr<BackgroundTasks> running = std::make_shared<BackgroundTasks>();

 private:
  testing::ShellProject m_project;
};

// A task with no process behind it, for tests of the tables and the output buffer. An unset
// exit_code is what makes it count as running; setting it to 0 makes it an ended one.
std::shared_ptr<BackgroundTask> made_task(const std::string& id, const std::string& command, bool ended = false) {
  auto task = std::make_shared<BackgroundTask>(id, command);
  if (ended) task->exit_code = 0;
  return task;
}

TEST(BackgroundTasks, OutputIsReadPieceByPieceAndTheStopKillsGrandchildren) {
  TaskFixture fixture;
  // The echo comes after both sleeps are started, so once the pid is read the group has its three
  // members: the shell and two sleeps. The "wait" keeps the shell alive, and "$$" serves as the
  // group's id because the shell leads its own group.
  std::string id = fixture.start("sleep 100 & sleep 100 & echo $$; wait");
  ASSERT_TRUE(id.starts_with("bg-"));
  pid_t group = fixture.group_of(id);
  EXPECT_EQ(live_group_members(group).size(), 3u);
  EXPECT_EQ(fixture.running->lock()->count(id), 1u);

  // group_of already took the line with the pid, so this read finds nothing new while the task is
  // still running.
  ToolOutput again = fixture.output(id);
  EXPECT_EQ(again.text, "Нового вывода нет. Задача ещё идёт.");
  EXPECT_EQ(again.meta["running"], true);
  EXPECT_TRUE(again.meta["exitCode"].is_null());

  // The id is accepted under "bash_id" here, under "task_id" in other calls and under "id" at the
  // end of this test.
  ToolOutput stopped = task_stop_call({{"bash_id", id}}, *fixture.reply);
  EXPECT_FALSE(stopped.is_error);
  EXPECT_EQ(stopped.text, "Задача " + id + " остановлена.");
  EXPECT_EQ(stopped.meta["command"], "sleep 100 & sleep 100 & echo $$; wait");
  EXPECT_TRUE(wait_group_gone(group, 30s)); // long before the sleeps would end

  // Waits for up to 10 s, as the end may be recorded a moment after the kill. A shell ended by a
  // signal has the exit code -1.
  ToolOutput ended = fixture.output(id, 10);
  EXPECT_EQ(ended.text, "Нового вывода нет. Задача завершилась, код выхода -1.");
  EXPECT_EQ(ended.meta["running"], false);
  EXPECT_EQ(ended.meta["exitCode"], -1);
  // Stopping a task that has already ended gives the same answer again.
  EXPECT_EQ(task_stop_call({{"id", id}}, *fixture.reply).text, "Задача " + id + " остановлена.");
}

// The pids that a task's command printed, one a line among other output, `count` of them.
std::vector<pid_t> printed_pids(TaskFixture& fixture, const std::string& id, std::size_t count) {
  std::vector<pid_t> pids;
  // Holds a line that has not ended yet. A pid that arrives as "12" and then "34\n" is parsed
  // once, as 1234.
  std::string pending;
  const auto give_up = Clock::now() + 30s;
  // After 30 s it returns what it has, so the caller must check the count before using the pids.
  while (pids.size() < count && Clock::now() < give_up) {
    pending += fixture.output(id, 10).meta["output"].get<std::string>();
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Only lines made of digits reach stoi, which would throw on the loop's "x".
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(line));
    }
  }
  return pids;
}

// The shell ends at once and leaves a loop that keeps writing (the task runs on while its output
// comes) and a process outside its group: the stop ends both, and the task then ends.
TEST(BackgroundTasks, TheStopEndsWhatTheShellLeftRunning) {
  TaskFixture fixture;
  // The pids come in the order loop, sleep, shell. setsid puts the sleep in a session and group of
  // its own, where a signal to the shell's group does not reach it.
  std::string id =
      fixture.start("while true; do echo x; sleep 0.1; done & echo $!; setsid sleep 1000 & echo $!; echo $$");
  std::vector<pid_t> left = printed_pids(fixture, id, 3);
  ASSERT_EQ(left.size(), 3u);
  const pid_t shell = left.back();
  // The shell is expected to end by itself, so it is waited for first and taken off the list; the
  // other two should end only through the stop.
  left.pop_back();
  ASSERT_TRUE(velmo::testing::wait_processes_ended({shell}, 30s));
  EXPECT_EQ(fixture.output(id).meta["running"], true);

  EXPECT_EQ(task_stop_call({{"task_id", id}}, *fixture.reply).text, "Задача " + id + " остановлена.");
  EXPECT_TRUE(velmo::testing::wait_processes_ended(left, 30s));
  ToolOutput ended;
  // A single wait is not enough: an "x" left from the loop can end it early with the task still
  // reported as running, so reads repeat until the end is seen or 30 s pass.
  for (auto give_up = Clock::now() + 30s; Clock::now() < give_up;) {
    ended = fixture.output(id, 10);
    if (ended.meta["running"] == false) break;
  }
  EXPECT_EQ(ended.meta["running"], false);
  // The code is the shell's own exit, 0, and not the -1 of a kill, because the shell was gone
  // before the stop.
  EXPECT_EQ(ended.meta["exitCode"], 0);
}

// The program killed with SIGKILL while a task runs: nothing the task started lives on, neither
// its shell nor a process that left the shell's group.
TEST(BackgroundTasks, NothingOfATaskOutlivesTheKilledProgram) {
  testing::ShellProject project;
  // The tasks run in a separate host program, since the test could not survive a SIGKILL to its
  // own process. The pids come back through the host's stdout pipe.
  rt::ProcessOptions options{
      .argv = {(velmo::testing::build_dir() / "tests/agent/tools/agent_tools_task_host").string(),
               project.folder().string(), "setsid sleep 1000 & echo $!; sleep 1000 & echo $!; echo $$; wait"},
      .stdout_mode = rt::Stdio::pipe};
  auto host = rt::spawn_process(options);
  ASSERT_TRUE(host) << host.error();
  std::vector<pid_t> pids;
  std::string line;
  char c;
  const auto give_up = Clock::now() + 30s;
  // Polling in steps of 100 ms lets the deadline be checked even when nothing arrives. The bytes
  // are read one at a time and a pid is taken only at its newline; an end of file or a read error
  // leaves the loop, and the count check below then fails.
  while (pids.size() < 3 && Clock::now() < give_up) {
    if (rt::wait_fd(host->stdout_pipe().get(), POLLIN, {}, 100ms) != rt::WaitResult::ready) continue;
    if (::read(host->stdout_pipe().get(), &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    pids.push_back(std::stoi(line));
    line.clear();
  }
  ASSERT_EQ(pids.size(), 3u);
  // All three must be alive before the kill, or the check after it would also pass for processes
  // that had ended by themselves.
  for (pid_t pid : pids) ASSERT_FALSE(velmo::testing::process_ended(pid)) << pid;

  // SIGKILL cannot be caught, so no destructor or handler of the host gets a chance to clean up
  // the tasks.
  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  EXPECT_TRUE(velmo::testing::wait_processes_ended(pids, 30s));
}

// The task writes only once the test opens its gate. Both waits here are the longest there is, so
// either returns before its time only by not waiting at all or by ending at the output.
TEST(BackgroundTasks, AWaitEndsAtTheFirstOutputAndANegativeWaitDoesNotWait) {
  constexpr std::chrono::seconds kLongestWait(60);
  TaskFixture fixture;
  velmo::testing::TempDir folder;
  const std::filesystem::path gate = folder / "gate";
  // Opening a FIFO for reading blocks until a writer opens it. The shell is therefore held at
  // "cat" and "ready" cannot appear before the gate is opened.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::string id = fixture.start("cat '" + gate.string() + "' >/dev/null; echo ready; sleep 100");
  ASSERT_TRUE(id.starts_with("bg-"));
  auto started = Clock::now();
  // Minus 60 s, so that code which dropped the sign would wait the full minute and fail the time
  // check.
  EXPECT_EQ(fixture.output(id, -double(kLongestWait.count())).text, "Нового вывода нет. Задача ещё идёт.");
  EXPECT_LT(Clock::now() - started, kLongestWait) << "the negative wait waited";

  // The gate opens once this thread sleeps in the wait.
  const rt::testing::ThreadState caller(::gettid());
  // The thread id in caller is taken outside the lambda, where gettid() would name the opener
  // itself. Opening only once the caller is blocked proves that output ends a wait already in
  // progress, not that it was there beforehand.
  std::jthread opener([&] {
    EXPECT_TRUE(caller.wait_until_blocked());
    // The temporary stream closes at the end of the statement, which gives "cat" its end of file
    // and lets the shell go on to "echo ready".
    std::ofstream(gate) << "go\n";
  });
  started = Clock::now();
  ToolOutput ready = fixture.output(id, double(kLongestWait.count()));
  EXPECT_LT(Clock::now() - started, kLongestWait) << "the wait did not end at the output";
  // The text adds the task's state after the output, while the "output" field has the output
  // alone.
  EXPECT_EQ(ready.text, "ready\nЗадача ещё идёт.");
  EXPECT_EQ(ready.meta["output"], "ready\n");

  std::string quick = fixture.start("echo done");
  ToolOutput first = fixture.output(quick, 10);
  EXPECT_TRUE(first.text.starts_with("done\n")) << first.text;
  // The first read may come before or after the shell's end is noted. Only in the first case is
  // there an end left to report, without new output.
  if (first.meta["running"] == true) {
    ToolOutput finished = fixture.output(quick, 10);
    EXPECT_EQ(finished.text, "Нового вывода нет. Задача завершилась, код выхода 0.");
    EXPECT_EQ(finished.meta["running"], false);
    EXPECT_EQ(finished.meta["exitCode"], 0);
  }
}

TEST(BackgroundTasks, UnknownIdsListTheReplysTasks) {
  TaskFixture fixture;
  // The same unknown id is tried with an empty table and then with one task, because the message
  // either says there are none or lists them. A call without any id is answered as for an empty
  // one.
  ToolOutput none = task_output_call({{"task_id", "x"}}, *fixture.reply, {});
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text,
            "нет фоновой задачи «x» — фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)");
  std::string id = fixture.start("sleep 100");
  ToolOutput listed = task_stop_call({{"task_id", "x"}}, *fixture.reply);
  EXPECT_TRUE(listed.is_error);
  EXPECT_EQ(listed.text, "нет фоновой задачи «x» — есть: " + id + " (sleep 100 — идёт)");
  EXPECT_EQ(task_output_call(nlohmann::json::object(), *fixture.reply, {}).text,
            "нет фоновой задачи «» — есть: " + id + " (sleep 100 — идёт)");
}

// A reply runs a bounded number of tasks at once; one that ends makes room for the next.
TEST(BackgroundTasks, TasksOfAReplyAreLimitedWhileTheyRun) {
  TaskFixture fixture;
  std::vector<std::shared_ptr<BackgroundTask>> made;
  // Fills the reply up to its limit without starting a process, as the limit counts table entries
  // that have no exit code.
  for (std::size_t i = 0; i < kRunningTasksPerReply; ++i) {
    made.push_back(made_task(fmt::format("made-{}", i), "sleep 100"));
    register_background_task(*fixture.reply, made.back());
  }
  // An ended task stays in the table but takes no running slot. The refused call adds nothing, so
  // the size remains the limit plus this one.
  register_background_task(*fixture.reply, made_task("made-ended", "true", true));
  ShellToolContext context{.project = fixture.folder(), .reply_tasks = fixture.reply, .running_tasks = fixture.running};
  ToolOutput refused = bash_tool_call({{"command", "echo no"}, {"run_in_background", true}}, context, {});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "в этом ответе уже идут 16 фоновых задач — больше запустить нельзя. Дождитесь конца одной из них "
            "(TaskOutput) или остановите её (TaskStop)");
  EXPECT_EQ(fixture.reply->lock()->size(), kRunningTasksPerReply + 1);

  {
    // The exit code is written under the task's own mutex, which guards it against other threads.
    // One ended task frees one slot, and start() itself checks that the next call is accepted.
    std::lock_guard lock(made.front()->mutex);
    made.front()->exit_code = 0;
  }
  fixture.start("echo yes");
}

TEST(BackgroundTasks, FindingByIdOrByItsNumber) {
  BackgroundTasks tasks;
  for (const char* id : {"bg-2", "bg-12", "bg-3"}) register_background_task(tasks, made_task(id, "true"));
  struct FindCase {
    std::string given;
    std::string found;  // empty: none
  };
  // Without an exact match the digits of the input decide: "task 2" finds bg-2, and "1 2" joins to
  // 12 and finds bg-12. Input without digits, or with a number no task has, finds nothing.
  const std::vector<FindCase> cases = {
      {"bg-2", "bg-2"}, {" bg-12 ", "bg-12"}, {"2", "bg-2"}, {"bg2", "bg-2"}, {"task 2", "bg-2"},
      {"1 2", "bg-12"}, {"x", ""},            {"", ""},      {"7", ""},
  };
  for (const auto& [given, found] : cases) {
    auto task = find_background_task(tasks, given);
    EXPECT_EQ(task ? task->id : "", found) << given;
  }
  register_background_task(tasks, made_task("2", "true"));
  EXPECT_EQ(find_background_task(tasks, "2")->id, "2");  // an exact id wins
}

TEST(BackgroundTasks, TheSummaryIsInNumberOrderWithShortCommands) {
  BackgroundTasks tasks;
  // The command of 100 letters is cut to 60 plus an ellipsis, and the other one loses its leading
  // spaces and its second line. The tasks are registered out of order, and plain string order
  // would also put bg-10 before bg-9.
  const std::string long_command = std::string(100, 'a');
  register_background_task(tasks, made_task("bg-10", long_command, true));
  register_background_task(tasks, made_task("bg-9", "  npm run dev\nsecond line"));
  EXPECT_EQ(background_tasks_summary(tasks),
            "есть: bg-9 (npm run dev — идёт), bg-10 (" + std::string(60, 'a') + "… — закончилась)");
  EXPECT_TRUE(compare_background_ids("bg-9", "bg-10"));
  // An id without a number sorts after the numbered ones, whichever side it is on.
  EXPECT_TRUE(compare_background_ids("bg-10", "other"));
  EXPECT_FALSE(compare_background_ids("other", "bg-1"));
}

// Past 1 MB the output keeps its last 500000 bytes, from a character's start; a read mark in the
// dropped part reads from the kept start.
TEST(BackgroundTasks, TheOutputKeepsItsNewestPart) {
  auto task = made_task("bg-1", "yes");
  std::string big = "я" + std::string(1199998, 'x');  // 1.2 MB, a two-byte character first
  // The text has 1200000 bytes, so the cut falls at 700000, on the second byte of "й". The kept
  // part must then start one byte later, at 700001, and holds 499999 bytes.
  const std::size_t cut = big.size() - 500000;
  big[cut - 1] = '\xD0';
  big[cut] = '\xB9';  // "й" across the cut
  append_task_output(*task, big);
  TaskOutputTake took = take_task_output(*task);
  EXPECT_EQ(took.text, big.substr(cut + 1));

  auto marked = made_task("bg-2", "yes");
  // Exactly 1000000 bytes are not trimmed yet. The next 200000 trigger the cut at 700000, which
  // lies before the read mark at 1000000, so the second read returns just the new bytes.
  append_task_output(*marked, std::string(1000000, 'a'));
  EXPECT_EQ(take_task_output(*marked).text.size(), 1000000u);
  append_task_output(*marked, std::string(200000, 'b'));
  EXPECT_EQ(take_task_output(*marked).text, std::string(200000, 'b'));

  auto early = made_task("bg-3", "yes");
  append_task_output(*early, std::string(100, 'a'));
  EXPECT_EQ(take_task_output(*early).text.size(), 100u);
  // The total is 1200100, so the kept part starts at 700100, far past the read mark at 100. The
  // read begins at the kept start and the bytes between are lost to the reader.
  append_task_output(*early, std::string(1200000, 'c'));
  EXPECT_EQ(take_task_output(*early).text, std::string(500000, 'c'));
}

TEST(BackgroundTasks, IdsRiseAcrossTheProgram) {
  // Compared by number, not as strings, so the check also holds when the ids pass from bg-9 to
  // bg-10.
  std::string first = next_background_id();
  std::string second = next_background_id();
  EXPECT_TRUE(compare_background_ids(first, second));
}

}  // namespace
}  // namespace velmo::tools

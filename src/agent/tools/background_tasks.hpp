// Background tasks: commands that the Bash tool started with run_in_background, their output
// kept while they run, read piece by piece with TaskOutput and stopped with TaskStop.
#pragma once

#include "common/result.hpp"
#include "guarded/guarded.hpp"
#include "remote/project_place.hpp"
#include "remote/remote_shell.hpp"
#include "runtime/process.hpp"

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velmo {

struct BackgroundTask {
  BackgroundTask(std::string id, std::string command) : id(std::move(id)), command(std::move(command)) {}

  const std::string id;       // "bg-{n}"
  const std::string command;  // as run

  // Everything below under `mutex`; `changed` is told of new output and of the end.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::string output;                // the newest part of the combined output
  std::size_t read_mark = 0;         // the byte of `output` up to which TaskOutput has given it
  std::optional<int> exit_code;      // set once the task has finished

  // The line to the keeper of the command's shell (set before the task is shared): everything the
  // command started ends by it, also what the shell left running after its own end. A remote
  // command's local client is not kept (the shared connection it may start outlives it).
  rt::KeeperLine keeper;

  // A remote command only, under `mutex`: the local client's process group while it runs (the
  // reader holds the client unreaped, so the id stays its own), and the command's group on the
  // target once the wrapper has reported it. Both are let go when the command ends by itself.
  std::optional<pid_t> client_group;
  std::optional<RemoteProcessGroup> remote;
};

// Tasks by id, each table behind its own mutex; the lock order is table, then task.
using BackgroundTasks = Guarded<std::map<std::string, std::shared_ptr<BackgroundTask>>>;

// Whether the task's command has ended and all its output is in.
bool background_task_ended(BackgroundTask& task);

namespace tools {

struct ToolOutput;

// The output of a task is kept below this size: past it, all but its last kKeptOutput bytes go.
constexpr std::size_t kOutputLimit = 1000000;
constexpr std::size_t kKeptOutput = 500000;
// At most this many tasks of one reply run at once: past it, Bash with run_in_background is refused.
constexpr std::size_t kRunningTasksPerReply = 16;

// Starts `command` in the place as the task `id`, whose output and end a task on the pool for
// blocking jobs records. Fails with "папки чата нет: {}" or "не удалось запустить оболочку: {}".
[[nodiscard]] Result<std::shared_ptr<BackgroundTask>> spawn_shell_command(std::string id, std::string command,
                                                                          const ProjectPlace& place);

// The next task id, "bg-1", "bg-2" … across the whole program.
std::string next_background_id();

// Stores the task under its id (replacing a task of the same id).
void register_background_task(BackgroundTasks& tasks, std::shared_ptr<BackgroundTask> task);

// By the id given, trimmed: an exact id, else the one task whose number is the given text's digits.
std::shared_ptr<BackgroundTask> find_background_task(BackgroundTasks& tasks, std::string_view given);

struct TaskOutputTake {
  std::string text;              // what came since the last take
  std::optional<int> exit_code;  // none while the task runs
};
TaskOutputTake take_task_output(BackgroundTask& task);

// Kills with SIGKILL every process the task's command started, in its group or not, the shell too
// while it runs. For a remote command: its group on the target (TERM, then KILL, from a thread of
// its own) and the local client's group.
void kill_background_task(BackgroundTask& task);

// "есть: bg-1 (sleep 100 — идёт), …" in task number order, or the text for no tasks.
std::string background_tasks_summary(BackgroundTasks& tasks);

// Order of task ids by their number after "bg-"; ids without a plain number come last.
bool compare_background_ids(const std::string& a, const std::string& b);

// Appends decoded output as the task's reader does: the oldest part is dropped past the limit.
void append_task_output(BackgroundTask& task, std::string_view text);

// The Bash call with run_in_background: the task started and registered in the reply's table and
// in the program's table of running tasks (`running` may be null); refused while
// kRunningTasksPerReply tasks of the reply run.
ToolOutput start_background_bash(std::string command, const ProjectPlace& place, BackgroundTasks& reply,
                                 BackgroundTasks* running);

// TaskOutput: the task's new output, waiting up to "wait_seconds" (at most 60) for some.
ToolOutput task_output_call(const nlohmann::json& input, BackgroundTasks& reply, std::stop_token stop);

// TaskStop: every process of the task killed.
ToolOutput task_stop_call(const nlohmann::json& input, BackgroundTasks& reply);

// At the program's exit: kills every task of the table whose command still runs.
void kill_running_background_tasks(BackgroundTasks& running);

}  // namespace tools

}  // namespace velmo

/*
 * Runs shell commands in the background and lets later tool calls read their output or kill them.
 * Each command gets a detached watcher that decodes its output into the shared BackgroundTask, and
 * publishes the exit code only after the last output is in. Tool calls find the task in the
 * reply's table, then take the unread text or kill the processes. The task's mutex guards what the
 * watcher and the calls share, and a table's lock is taken before a task's, never the other way
 * round.
 */
#include "agent/tools/background_tasks.hpp"

#include "agent/tools/executor_helpers.hpp"
#include "agent/tools/shell_process.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/text_cut.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <utility>
#include <vector>

namespace velmo {

// The watcher sets the exit code after draining the output, so true also means that no more text
// will come.
bool background_task_ended(BackgroundTask& task) {
  std::lock_guard lock(task.mutex);
  return task.exit_code.has_value();
}

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kLongestWait = 60.0;
constexpr std::size_t kSummaryCommandChars = 60;

std::atomic<std::uint64_t> g_last_background_id{0};

// A task's decoded output on its way in: a remote command's cleaned first, the group id its
// wrapper reports kept in the task.
class TaskOutputIntake {
 public:
  // Keeps only a reference to the task; watch_task holds the shared pointer that keeps it alive.
  TaskOutputIntake(BackgroundTask& task, bool remote) : m_task(task), m_remote(remote) {}

  // A chunk may end in the middle of a multi-byte character, so one decoder serves the whole
  // stream and carries the rest over to the next chunk.
  void add(std::string_view bytes) { take(m_decoder.push(bytes)); }
  void finish() {
    // The decoder's tail must go first: for a remote command it still passes through
    // m_remote_output, which is finished after it.
    take(m_decoder.finish());
    if (m_remote) append_task_output(m_task, m_remote_output.finish());
  }

 private:
  void take(const std::string& text) {
    if (!m_remote) return append_task_output(m_task, text);
    PgMarkerPass cleaned = m_remote_output.pass(text);
    if (cleaned.group) {
      // The lock must end before append_task_output below, which takes the same non-recursive
      // mutex.
      std::lock_guard lock(m_task.mutex);
      // A kill may already have taken `remote` out of the task; the reported group is then
      // dropped.
      if (m_task.remote) m_task.remote->set_group(*cleaned.group);
    }
    append_task_output(m_task, cleaned.text);
  }

  BackgroundTask& m_task;
  const bool m_remote;
  Utf8StreamDecoder m_decoder;
  RemoteShellOutput m_remote_output;
};

// Records the task's output and end: runs on a thread of its own (rt::spawn_long) for as long as
// the command runs.
void watch_task(rt::Child child, std::shared_ptr<BackgroundTask> task, bool remote) {
  ShellStream stream(child);
  TaskOutputIntake intake(*task, remote);
  std::optional<int> exit_code;
  while (!exit_code) {
    // No stop and no deadline: the watcher blocks until the shell produces output or exits, and a
    // kill reaches it as that exit.
    ShellStream::Event event = stream.next({}, std::nullopt);
    if (event.kind == ShellStream::Kind::chunk) intake.add(event.bytes);
    if (event.kind != ShellStream::Kind::exited) continue;
    exit_code = shell_exit_code(event.status);
    // What the shell left running stays until TaskStop or the program's end.
    child.leave_group_running();
    // From here on kill_background_task finds no client group to signal. The system may give the
    // id to another process once the client is reaped.
    std::lock_guard lock(task->mutex);
    task->client_group.reset();
  }
  // Output written before the shell's exit may still be unread, so it is drained before the exit
  // code is published.
  drain_shell_output(stream, {}, std::nullopt, [&](std::string_view bytes) { intake.add(bytes); });
  intake.finish();
  {
    // The exit code and the end of `remote` change under one lock, so a concurrent kill either
    // takes the remote group before this or finds none.
    std::lock_guard lock(task->mutex);
    task->exit_code = exit_code;
    // The command ended by itself: nothing of it is killed on the target any more.
    if (task->remote) task->remote->disarm();
    task->remote.reset();
  }
  task->changed.notify_all();
}

// The number after a leading "bg-", when the rest is a plain decimal number.
std::optional<std::uint64_t> background_number(std::string_view id) {
  if (!id.starts_with("bg-")) return std::nullopt;
  id.remove_prefix(3);
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  // from_chars stops at the first non-digit, so the end is checked too: "bg-12" gives 12, while
  // "bg-", "bg-1a" and a number too large for 64 bits give none.
  if (id.empty() || error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return number;
}

// The first member of `task_id`, `bash_id`, `shell_id`, `id` that holds a string; empty when none.
std::string given_task_id(const nlohmann::json& input) {
  if (!input.is_object()) return {};
  for (const char* key : {"task_id", "bash_id", "shell_id", "id"}) {
    auto found = input.find(key);
    // A member of another type, such as a numeric task_id, is passed over and the next key is
    // tried.
    if (found != input.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

double wait_seconds(const nlohmann::json& input) {
  if (!input.is_object()) return 0;
  auto found = input.find("wait_seconds");
  if (found == input.end() || !found->is_number()) return 0;
  // Negative values become 0 and anything above a minute becomes 60.
  return std::clamp(found->get<double>(), 0.0, kLongestWait);
}

ToolOutput no_such_task(BackgroundTasks& tasks, std::string_view given) {
  return tool_error_result(fmt::format("нет фоновой задачи «{}» — {}", given, background_tasks_summary(tasks)));
}

std::string status_line(const std::optional<int>& exit_code) {
  if (exit_code) return fmt::format("Задача завершилась, код выхода {}.", *exit_code);
  return "Задача ещё идёт.";
}

// The new output of the task, waiting until some comes, the task ends, `deadline` or a stop.
// None when stopped.
std::optional<TaskOutputTake> take_when_some(BackgroundTask& task, Clock::time_point deadline, std::stop_token stop) {
  // Taken once before any waiting, so a deadline that has already passed still returns what is
  // there.
  TaskOutputTake took = take_task_output(task);
  // Loops because another call may take the text between the wake-up and the take below, which
  // then comes back empty.
  while (took.text.empty() && !took.exit_code && Clock::now() < deadline) {
    {
      std::unique_lock lock(task.mutex);
      // The predicate is checked under the task's mutex, so output appended just before the wait
      // is not missed. A requested stop ends the wait as well.
      task.changed.wait_until(lock, stop, deadline,
                              [&] { return task.output.size() > task.read_mark || task.exit_code.has_value(); });
    }
    // Checked before the next take: a stopped call must not move the read mark past text that
    // nobody receives.
    if (stop.stop_requested()) return std::nullopt;
    took = take_task_output(task);
  }
  return took;
}

}  // namespace

// The atomic increment gives calls on different threads different numbers.
std::string next_background_id() { return fmt::format("bg-{}", ++g_last_background_id); }

Result<std::shared_ptr<BackgroundTask>> spawn_shell_command(std::string id, std::string command,
                                                            const ProjectPlace& place) {
  // A failed start returns here, before any task exists. The command is passed on before the next
  // line moves it away.
  rt::Child child = TRY(start_shell_command(place, command));
  auto task = std::make_shared<BackgroundTask>(std::move(id), std::move(command));
  // Must be read before `child` is moved into the watcher. These fields are set without the lock
  // because no other thread knows the task yet.
  task->keeper = child.keeper_line();
  task->remote = owned_remote_context(place);
  // Kept as a separate flag because a kill can empty task->remote while the watcher still has to
  // treat the output as remote.
  const bool remote = task->remote.has_value();
  if (remote) task->client_group = child.pid();
  // The task's handle is not kept: nobody joins it, and TaskStop reaches the command through the
  // keeper (a remote one through its groups).
  rt::spawn_long_detached(task->id, [child = std::move(child), task, remote]() mutable {
    watch_task(std::move(child), task, remote);
  });
  return task;
}

void register_background_task(BackgroundTasks& tasks, std::shared_ptr<BackgroundTask> task) {
  std::string id = task->id;
  (*tasks.lock())[id] = std::move(task);
}

std::shared_ptr<BackgroundTask> find_background_task(BackgroundTasks& tasks, std::string_view given) {
  given = trim_unicode(given);
  auto table = tasks.lock();
  if (auto exact = table->find(std::string(given)); exact != table->end()) return exact->second;
  std::string digits;
  // Keeps only the digits of what was given, so "task 12" is looked up as 12.
  std::copy_if(given.begin(), given.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  std::shared_ptr<BackgroundTask> match;
  for (auto task : find_task_by_bare_id(*table, std::move(digits))) {
    // A second match makes the id ambiguous, and no task is returned rather than an arbitrary one.
    if (match) return nullptr;
    match = std::move(task);
  }
  return match;
}

TaskOutputTake take_task_output(BackgroundTask& task) {
  std::lock_guard lock(task.mutex);
  // Text and exit code are read under one lock, so text that comes with an exit code is the last.
  // With "abcdef" and a read mark of 4 this gives "ef" and the mark moves to 6. The min keeps
  // substr from throwing on a mark past the end.
  TaskOutputTake took{task.output.substr(std::min(task.read_mark, task.output.size())), task.exit_code};
  task.read_mark = task.output.size();
  return took;
}

void kill_background_task(BackgroundTask& task) {
  std::optional<RemoteProcessGroup> remote;
  {
    std::lock_guard lock(task.mutex);
    // Taking the value out makes a repeated kill skip the remote group.
    remote = std::exchange(task.remote, std::nullopt);
    // Under the lock: the reader lets the client be reaped only after it has cleared the id.
    if (task.client_group) ::kill(-*std::exchange(task.client_group, std::nullopt), SIGKILL);
  }
  if (remote) kill_remote_process_group(*remote);
  // The keeper signals only processes it keeps, so this is safe at any time.
  task.keeper.kill_all();
}

// "bg-2" comes before "bg-10", which plain text order would reverse. Ids with equal numbers, such
// as "bg-7" and "bg-07", fall back to text order, so the result stays the strict ordering
// std::sort needs.
bool compare_background_ids(const std::string& a, const std::string& b) {
  auto number_a = background_number(a);
  auto number_b = background_number(b);
  if (number_a && number_b) return *number_a != *number_b ? *number_a < *number_b : a < b;
  if (number_a || number_b) return number_a.has_value();
  return a < b;
}

std::string background_tasks_summary(BackgroundTasks& tasks) {
  std::vector<std::shared_ptr<BackgroundTask>> listed;
  for (const auto& [id, task] : *tasks.lock()) listed.push_back(task);
  if (listed.empty()) return "фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)";
  // The map orders ids as text, with "bg-10" before "bg-2", so they are sorted again by number.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return compare_background_ids(a->id, b->id); });
  std::vector<std::string> entries;
  for (const auto& task : listed) {
    std::string_view first_line = task->command;
    first_line = trim_unicode(first_line.substr(0, first_line.find('\n')));
    std::string excerpt(utf8_first_chars(first_line, kSummaryCommandChars));
    // Both sizes are in bytes, so a shorter excerpt means that the character limit cut the line.
    // Further lines of the command add no ellipsis.
    if (excerpt.size() < first_line.size()) excerpt += "…";
    entries.push_back(fmt::format("{} ({} — {})", task->id, excerpt, background_task_ended(*task) ? "закончилась" : "идёт"));
  }
  return fmt::format("есть: {}", fmt::join(entries, ", "));
}

void append_task_output(BackgroundTask& task, std::string_view text) {
  // Nothing new, so waiting readers are not woken.
  if (text.empty()) return;
  {
    std::lock_guard lock(task.mutex);
    task.output.append(text);
    if (task.output.size() > kOutputLimit) {
      // Drops down to the kept size, not just below the limit, so the costly erase does not come
      // with every append: at 1,000,001 bytes it removes 500,001.
      std::size_t drop = task.output.size() - kKeptOutput;
      // When the cut falls inside a multi-byte character, the rest of that character goes too, so
      // the kept text begins with a whole one.
      drop += utf8_partial_head(std::string_view(task.output).substr(drop));
      task.output.erase(0, drop);
      // The mark moves with the text: 800,000 becomes 299,999 after a drop of 500,001. A mark
      // inside the dropped part becomes 0, and the unread text before the cut is gone.
      task.read_mark = task.read_mark > drop ? task.read_mark - drop : 0;
    }
  }
  task.changed.notify_all();
}

ToolOutput start_background_bash(std::string command, const ProjectPlace& place, BackgroundTasks& reply,
                                 BackgroundTasks* running) {
  Result<std::shared_ptr<BackgroundTask>> task;
  {
    // Counted and started under the table's lock, so calls that come together cannot pass the limit.
    auto table = reply.lock();
    // Ended tasks stay in the reply's table so that their output can still be read, hence only
    // running ones are counted.
    const auto running_now = std::ranges::count_if(
        *table, [](const auto& entry) { return !background_task_ended(*entry.second); });
    if (static_cast<std::size_t>(running_now) >= kRunningTasksPerReply) {
      return tool_error_result(fmt::format(
          "в этом ответе уже идут {} фоновых задач — больше запустить нельзя. Дождитесь конца одной из них "
          "(TaskOutput) или остановите её (TaskStop)",
          kRunningTasksPerReply));
    }
    task = spawn_shell_command(next_background_id(), std::move(command), place);
    if (!task) return tool_error_result(task.error());
    (*table)[(*task)->id] = *task;
  }
  // The reply's table is unlocked by now, so the two tables are never held together here.
  if (running) {
    auto table = running->lock();
    // Each new start clears ended tasks out of this table, which keeps it from growing. Their
    // entries in the reply's table remain.
    std::erase_if(*table, [](const auto& entry) { return background_task_ended(*entry.second); });
    (*table)[(*task)->id] = *task;
  }
  ToolOutput result = tool_text_result(fmt::format(
      "Команда запущена в фоне, задача {}. Её вывод — TaskOutput, остановить — TaskStop.", (*task)->id));
  result.meta = {{"background", (*task)->id}};
  return result;
}

ToolOutput task_output_call(const nlohmann::json& input, BackgroundTasks& reply, std::stop_token stop) {
  const std::string given = given_task_id(input);
  auto task = find_background_task(reply, given);
  if (!task) return no_such_task(reply, given);
  auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds(input)));
  // Without "wait_seconds" the deadline is already reached, and the call only collects what is
  // there.
  auto took = take_when_some(*task, Clock::now() + wait, stop);
  // The stop ends this wait only; the task runs on and its unread output is kept for a later call.
  if (!took) return tool_error_result(rt::Cancelled().what());
  const std::string status = status_line(took->exit_code);
  // The take has moved the read mark past the whole text, so a middle cut out here is not given
  // again by the next call.
  std::string shown = cut_middle(trim_unicode_end(took->text), kShellTextChars);
  ToolOutput result = tool_text_result(shown.empty() ? fmt::format("Нового вывода нет. {}", status)
                                                     : fmt::format("{}\n{}", shown, status));
  result.meta = nlohmann::ordered_json::object();
  result.meta["task"] = task->id;
  result.meta["command"] = task->command;
  result.meta["running"] = !took->exit_code.has_value();
  // JSON null while the task runs.
  result.meta["exitCode"] = took->exit_code ? nlohmann::ordered_json(*took->exit_code) : nlohmann::ordered_json();
  result.meta["output"] = cut_middle(took->text, kShellMetaChars);
  return result;
}

ToolOutput task_stop_call(const nlohmann::json& input, BackgroundTasks& reply) {
  const std::string given = given_task_id(input);
  auto task = find_background_task(reply, given);
  if (!task) return no_such_task(reply, given);
  // Does not wait for the end: the watcher records the exit code later, so a TaskOutput call right
  // after this may still report the task as running. The task stays in the table and its last
  // output can be read.
  kill_background_task(*task);
  ToolOutput result = tool_text_result(fmt::format("Задача {} остановлена.", task->id));
  result.meta = nlohmann::ordered_json::object();
  result.meta["task"] = task->id;
  result.meta["command"] = task->command;
  return result;
}

void kill_running_background_tasks(BackgroundTasks& running) {
  std::vector<std::shared_ptr<BackgroundTask>> tasks;
  for (const auto& [id, task] : *running.lock()) tasks.push_back(task);
  // The table can hold tasks that ended since the last start. For those the keeper still ends
  // whatever their shells left running.
  for (const auto& task : tasks) kill_background_task(*task);
}

}  // namespace tools

}  // namespace velmo

// The idle rule.
#include "updates/idle.hpp"

#include "agent/mod/agent.hpp"
#include "api/api.hpp"
#include "desktop/app_handle.hpp"
#include "downloads/downloads.hpp"
#include "runtime/process.hpp"
#include "shell/activity.hpp"
#include "terminal/terminals.hpp"

#include <string>
#include <vector>

namespace velmo {
namespace {

// Decides whether the application may restart unnoticed, running the tests from the cheapest to
// the dearest and stopping at the first that fails. The early ones read state held in memory; the
// last starts a pgrep process for each known terminal shell. Doubt counts as activity there, so a
// failed lookup postpones the restart.
bool user_away(Pending& pending) {
  if (pending.app_active.load()) return false;
  auto since = *pending.inactive_since.lock();
  // Rounding down means that 59.9 seconds count as 59, so a limit of 60 is not yet reached.
  auto away = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  return away >= pending.timings.idle_after;
}

bool background_tasks_ended(Agent& agent) {
  auto tasks = agent.background_tasks()->lock();
  // An empty task pointer counts as ended. The table stays locked during the loop.
  for (const auto& [id, task] : *tasks)
    if (!task || !background_task_ended(*task)) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<int> terminal_shells(Terminals& terminals) {
  std::vector<int> pids;
  for (const auto& terminal : terminals.all())
    if (terminal)
      if (auto pid = terminal_shell_pid(*terminal)) pids.push_back(*pid);
  return pids;
}

}  // namespace

bool has_child_processes(int pid) {
  rt::ProcessOptions options;
  options.argv = {"pgrep", "-P", std::to_string(pid)};
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::null;
  auto run = rt::run_collect(options, {}, {.output_cap = 64 * 1024, .time_limit = std::chrono::seconds(10)});
  // A pgrep that fails to start or does not finish tells nothing about children, so the shell is
  // taken as busy.
  if (!run || !run->status.finished()) return true;
  // The exit status is not consulted: pgrep prints the ids it finds, so one non-blank character
  // means a child exists.
  for (char c : run->out)
    if (!is_blank(c)) return true;
  return false;
}

bool is_app_idle(const desktop::AppHandle& app) {
  if (!user_away(app.state<Pending>())) return false;
  Agent& agent = app.state<Agent>();
  if (!agent.running_chats().empty()) return false;
  if (!background_tasks_ended(agent)) return false;
  if (!app.state<Api>().streams().empty()) return false;
  if (!app.state<Downloads>().destinations.lock()->empty()) return false;
  for (int pid : terminal_shells(app.state<Terminals>()))
    if (has_child_processes(pid)) return false;
  return true;
}

}  // namespace velmo

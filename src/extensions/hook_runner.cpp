/*
 * Gathers the hooks that apply to a turn, narrows them to one event and runs each through the
 * shell, one at a time. load_turn_hooks builds the full list, select_hooks copies out the matching
 * entries, hook_input_json builds the JSON they read, and run_hook_command feeds it to them and
 * folds the results into a HookOutcome. Nothing is kept between calls. List order matters: the
 * first hook that refuses ends the run, so those behind it are not started.
 */
#include "extensions/hook_runner.hpp"

#include "common/text_cut.hpp"
#include "common/unicode.hpp"
#include "common/user_folders.hpp"
#include "common/utf8.hpp"
#include "extensions/plugins.hpp"
#include "extensions/trust_list.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Each output of a hook is cut to this many characters before it is used.
constexpr std::size_t kHookOutputChars = 10000;

// The project folder when it is a folder on this machine (a remote project's is not), else home.
fs::path hook_folder(const fs::path& project_folder) {
  // A relative path is turned down before the disk is asked, since it would resolve against this
  // process's own working directory. The error_code overload makes a failed lookup count as false
  // instead of throwing.
  std::error_code error;
  if (project_folder.is_absolute() && fs::is_directory(project_folder, error)) return project_folder;
  return home_dir_from_env().value_or(fs::path("/"));
}

// The whole command is one argument of "sh -c", so pipes, quotes and variables in it are left to
// the shell. The two folder variables are set after the entry's own pairs, so an entry cannot
// override them.
rt::ProcessOptions hook_process(const HookEntry& entry, const fs::path& folder) {
  rt::ProcessOptions options{.argv = {"/bin/sh", "-c", entry.command}};
  for (const auto& [name, value] : entry.env) options.env[name] = value;
  options.env["VELMO_PROJECT_DIR"] = folder.string();
  options.env["CLAUDE_PROJECT_DIR"] = folder.string();
  options.cwd = folder;
  return options;
}

// An output as the hook's result uses it: repaired, cut, then trimmed.
std::string hook_text(std::string_view bytes) {
  // Repair comes first so that the cut works on valid UTF-8. Trimming comes last, so an output of
  // just a newline ends up empty, which the callers test for.
  return std::string(trim_unicode(cut_middle(utf8_lossy(bytes), kHookOutputChars)));
}

// Picks the most telling text: the general message when there is no start record, the system's
// wording for a non-zero error number (2 gives "No such file or directory"), else the start
// record's own message.
std::string start_failure(const rt::CollectFailure& failure) {
  if (!failure.start) return failure.message;
  const std::string reason =
      failure.start->error != 0 ? std::generic_category().message(failure.start->error) : failure.start->message;
  return fmt::format("не запустился: {}", reason);
}

}  // namespace

std::vector<HookEntry> select_hooks(const std::vector<HookEntry>& hooks, std::string_view event,
                                    std::optional<std::string_view> tool) {
  std::vector<HookEntry> chosen;
  for (const HookEntry& entry : hooks) {
    // Without a tool the matcher is not looked at, so an entry that has one is still chosen.
    if (entry.event == event && (!tool || hook_matches_tool(entry, *tool))) chosen.push_back(entry);
  }
  return chosen;
}

nlohmann::ordered_json hook_input_json(std::string_view event, std::string_view session_id, std::string_view cwd,
                                       const nlohmann::json& extra) {
  // The ordered type keeps these three members first. A member of `extra` with the same name
  // replaces the value but keeps its position.
  nlohmann::ordered_json input = {{"hook_event_name", event}, {"session_id", session_id}, {"cwd", cwd}};
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) input[key] = value;
  }
  return input;
}

HookOutcome run_hook_command(const std::vector<HookEntry>& entries, const nlohmann::ordered_json& input,
                             const fs::path& project_folder, std::stop_token stop) {
  HookOutcome outcome;
  if (entries.empty()) return outcome;
  const fs::path folder = hook_folder(project_folder);
  // Serialized once, so each hook reads the same bytes. dump() throws on strings that are not
  // valid UTF-8, so they must be valid by now.
  const std::string input_text = input.dump();
  for (const HookEntry& entry : entries) {
    // A project hook whose script changed since its trust (say, edited by the turn itself) waits
    // for the user's trust again.
    if (auto changed = changed_hook_script(entry)) {
      outcome.notes.push_back(fmt::format("хук «{}»: {}", entry.command,
                                          fmt::format("файл {} изменился после одобрения — не запущен",
                                                      utf8_lossy(changed->native()))));
      continue;
    }
    // The input is written while the outputs are read, all under the hook's one time limit: a hook
    // that neither reads its input nor ends is stopped at its time-out all the same.
    auto run =
        rt::try_run_collect(hook_process(entry, folder), stop,
                            rt::CollectOptions{.time_limit = std::chrono::seconds(entry.timeout), .input = input_text});
    // A hook that cannot start adds a note and the next one still runs; it does not count as a
    // refusal.
    if (!run) {
      outcome.notes.push_back(fmt::format("хук «{}»: {}", entry.command, start_failure(run.error())));
      continue;
    }
    const rt::ExitStatus status = run->status;
    // Cancelling leaves by exception, so output and notes gathered from earlier hooks are dropped,
    // unlike a time-out, which just adds a note.
    if (status.kind == rt::ExitKind::cancelled) throw rt::Cancelled();
    if (status.kind == rt::ExitKind::timeout) {
      outcome.notes.push_back(
          fmt::format("хук «{}»: {}", entry.command, fmt::format("дольше {} с — остановлен", entry.timeout)));
      continue;
    }
    // An end other than a normal exit becomes -1, which is neither success nor refusal and so
    // lands in the last branch as a note.
    const int code = status.kind == rt::ExitKind::exited ? status.code : -1;
    if (code == 0) {
      const std::string out = hook_text(run->out);
      // Outputs "a\n\n" and "b" become "a\nb\n"; a silent hook adds no blank line.
      if (!out.empty()) outcome.output += out + "\n";
    } else if (code == 2) {
      std::string reason = hook_text(run->err);
      // The refusal always carries text, falling back to naming the command when standard error is
      // empty. Output and notes of earlier hooks are returned with it.
      outcome.deny = reason.empty() ? fmt::format("хук «{}» запретил", entry.command) : std::move(reason);
      return outcome;
    } else {
      outcome.notes.push_back(
          fmt::format("хук «{}» завершился с кодом {}: {}", entry.command, code, hook_text(run->err)));
    }
  }
  return outcome;
}

std::vector<HookEntry> load_turn_hooks(const fs::path& data_dir, const std::optional<fs::path>& project_folder,
                                       std::vector<std::string>* notes) {
  HooksFile own_file = load_hooks_file(data_dir);
  if (own_file.left_out && notes) notes->push_back(std::move(*own_file.left_out));
  std::vector<HookEntry> hooks = std::move(own_file.entries);
  for (const EnabledPlugin& plugin : enabled_plugins(data_dir)) {
    std::vector<HookEntry> own = load_plugin_hooks(plugin.root);
    hooks.insert(hooks.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  if (project_folder) {
    ProjectHooks project = load_project_hooks(*project_folder);
    // Reported before the trust check, so the user sees these lines even for a project whose hooks
    // are not accepted.
    if (notes) std::ranges::move(project.left_out, std::back_inserter(*notes));
    // The fingerprint compared is the one loaded together with these entries. Loading the folder
    // again between this check and the move could let in hooks that were not checked.
    if (trust_list_matches(data_dir / kTrustedHooksFile, *project_folder, project.fingerprint)) {
      hooks.insert(hooks.end(), std::make_move_iterator(project.entries.begin()),
                   std::make_move_iterator(project.entries.end()));
    }
  }
  return hooks;
}

}  // namespace velmo

// Running the user's hooks at a moment of an agent turn: which entries answer the event, the JSON
// they read on standard input, and the commands run one after another with their results folded
// into one outcome. Hooks always run on this machine, also for a project on a remote target.
#pragma once

#include "extensions/hook_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// What the hooks of one event did, folded together.
struct HookOutcome {
  std::string output;               // the trimmed standard output of each hook that ended well, a line each
  std::vector<std::string> notes;   // hooks that failed to start, ran too long or ended otherwise
  std::optional<std::string> deny;  // the refusal of the first hook that exited with code 2
};

// The entries of `hooks` for the event, in list order. Without a tool (the prompt and stop events)
// the event alone decides; with one, an entry's matcher must match the whole name.
std::vector<HookEntry> select_hooks(const std::vector<HookEntry>& hooks, std::string_view event,
                                    std::optional<std::string_view> tool);

// {"hook_event_name", "session_id", "cwd", then the members of `extra` when it is an object}.
nlohmann::ordered_json hook_input_json(std::string_view event, std::string_view session_id, std::string_view cwd,
                                       const nlohmann::json& extra);

// Runs the entries one after another with `input` on standard input, each in a process group of its
// own that its time-out or `stop` kills whole. Works in the project folder when it is one on this
// machine, else in the home folder. A refusal (exit code 2) ends the list. Throws rt::Cancelled
// when `stop` ends a hook.
HookOutcome run_hook_command(const std::vector<HookEntry>& entries, const nlohmann::ordered_json& input,
                             const std::filesystem::path& project_folder, std::stop_token stop);

// The hooks of a turn: the user's "hooks.json", then each enabled plugin's, then the project
// folder's when its trust list accepts them as they are. Files that cannot be read or parsed give
// nothing; one left out for where its links lead adds a line to `notes`, when given.
std::vector<HookEntry> load_turn_hooks(const std::filesystem::path& data_dir,
                                       const std::optional<std::filesystem::path>& project_folder,
                                       std::vector<std::string>* notes = nullptr);

}  // namespace velmo

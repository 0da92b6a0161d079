// Hooks: shell commands the user attaches to moments of an agent turn. Where they come from (the
// user's "hooks.json", a project's ".velmo/hooks.json" and ".claude/settings.json", plugins), the
// file format, and the fingerprint by which a project's hooks are trusted.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

inline constexpr std::array<std::string_view, 4> kHookEvents = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                                                "Stop"};

// One hook, in file order within its list.
struct HookEntry {
  std::string event;    // one of kHookEvents
  std::string command;  // shell text as written, never blank
  // Added to the command's environment: empty for hook files, the plugin's folder for plugin hooks.
  std::vector<std::pair<std::string, std::string>> env;
  // A regular expression the whole tool name must match; none: every tool.
  std::optional<std::string> matcher;
  std::uint32_t timeout = 60;  // seconds, 1 to 600
  // A project hook's script files as they were trusted: each project file its command names, with
  // the SHA-256 of its bytes. Empty for the user's and plugins' hooks.
  std::vector<std::pair<std::filesystem::path, std::string>> scripts{};
};

// The hooks of one project folder.
struct ProjectHooks {
  std::vector<std::string> files;  // display paths of the files that gave at least one hook
  std::vector<HookEntry> entries;
  std::optional<std::string> error;  // the last error met, a file left out for its links included
  std::string fingerprint;           // empty when the folder has no hooks
  std::vector<std::string> scripts;  // display paths of the project files the commands name
  std::vector<std::string> left_out{};  // a line for each file whose links leave the folder or reach a secret
};

// The entries of one hook file's text: {"hooks": {event: [groups]}} or the events object itself.
// Other events, groups and hooks that are not objects, groups without a "hooks" array and hooks
// without a non-blank "command" are skipped. Fails with "не JSON: {}" (the parser's message,
// never the text it read), "ожидался объект {"hooks": {событие: [...]}}" or
// "неверный matcher «{}»: {}".
[[nodiscard]] Result<std::vector<HookEntry>> parse_hooks_json(std::string_view text);

// Whether the hook is chosen for a call of `tool`.
bool hook_matches_tool(const HookEntry& entry, std::string_view tool);

struct HooksFile {
  std::vector<HookEntry> entries;
  std::optional<std::string> error;  // "{path}: {parse error}"
  std::optional<std::string> left_out{};  // the line when the file's link leads to a secret
};

// The project files a hook command names (its words, quotes dropped, with $VELMO_PROJECT_DIR and
// $CLAUDE_PROJECT_DIR read as the folder), each a regular file inside the folder, each once in
// order of appearance.
std::vector<std::filesystem::path> hook_script_files(std::string_view command, const std::filesystem::path& folder);

// The first of the entry's script files whose bytes are no longer the ones it was trusted with:
// the hook must not run.
std::optional<std::filesystem::path> changed_hook_script(const HookEntry& entry);

// "hooks.json" in the folder. A file that cannot be read gives no hooks and no error.
HooksFile load_hooks_file(const std::filesystem::path& folder);

// The project's ".velmo/hooks.json", then the "hooks" member of its ".claude/settings.json".
ProjectHooks load_project_hooks(const std::filesystem::path& folder);

// [{"event", "matcher" (string or null), "command", "timeout"}, ...]
nlohmann::json serialize_hook_entries(const std::vector<HookEntry>& entries);

// The bodies of the hook commands, on the data directory.

// {"path", "exists", "hooks", "error"} of the user's "hooks.json".
nlohmann::json hooks_list(const std::filesystem::path& data_dir);

// The path of the user's "hooks.json", written first with the starter hooks when it is missing.
// Fails with the system's text of the write.
[[nodiscard]] Result<std::string> hooks_file(const std::filesystem::path& data_dir);

// {"files", "hooks", "fingerprint", "error", "trusted", "changed", "scripts"} of the project folder.
nlohmann::json hooks_project(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// Trusts the folder's current hooks ("в папке нет хуков" when it has none) when `shown_fingerprint`, the
// fingerprint the user was shown, is still theirs; or forgets the folder.
[[nodiscard]] Status hooks_trust(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                                 bool trust, const std::optional<std::string>& shown_fingerprint);

}  // namespace velmo

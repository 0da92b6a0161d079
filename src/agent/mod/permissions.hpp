// Whether a tool call of the agent runs at once, waits for the user's approval or is refused: the
// chat's permission mode, the call's tool, input and paths, the command guard's findings and the
// chat's allow rules decide. Also the rule that answering "always" adds, and a call's one-line
// summary. Nothing here keeps state or fails.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/mod/permission_mode.hpp"

namespace velmo {

struct McpTool;

namespace tools {
class ProjectFiles;
}

// The outcome of judging one call. A refusal's text goes back to the model as the tool's error.
struct PermissionDecision {
  enum class Kind { allow, ask, deny };

  Kind kind = Kind::ask;
  std::string text;  // for deny

  static PermissionDecision allow() { return {Kind::allow, {}}; }
  static PermissionDecision ask() { return {Kind::ask, {}}; }
  static PermissionDecision deny(std::string text) { return {Kind::deny, std::move(text)}; }

  bool operator==(const PermissionDecision&) const = default;
};

// The plan mode's refusals.
inline constexpr std::string_view kPlanRefusalForChanges =
    "Сейчас режим плана: менять файлы и выполнять команды нельзя. Изучи всё нужное через Read, Glob и Grep, "
    "затем вызови ExitPlanMode с планом — после одобрения режим сменится.";
inline constexpr std::string_view kPlanRefusalForComputer =
    "Сейчас режим плана: управлять компьютером нельзя, только смотреть на экран. Вызови ExitPlanMode с планом "
    "— после одобрения режим сменится.";
inline constexpr std::string_view kPlanRefusalForBrowser =
    "Сейчас режим плана: в браузере можно только открывать и смотреть страницы (open, snapshot, screenshot, back) "
    "— не нажимать и не вводить. Вызови ExitPlanMode с планом — после одобрения режим сменится.";
inline constexpr std::string_view kPlanRefusalForMcp =
    "Сейчас режим плана: внешние инструменты, которые могут что-то менять, не вызываются. Изучи нужное и вызови "
    "ExitPlanMode с планом.";

// One tool call as the judge sees it; the turn fills it from its context.
struct JudgedCall {
  const McpTool* mcp = nullptr;  // the MCP tool that the name denotes, none for a built-in tool
  std::string_view name;
  const nlohmann::json& input;
  const tools::ProjectFiles& files;     // the turn's project
  std::filesystem::path data_dir = {};  // the program's data folder; empty when unknown
};

using AllowRules = std::span<const std::string>;

// The decision for any call: MCP tools by their read-only hint and the rule of their name,
// built-in tools by `tool_permission`.
PermissionDecision judge_tool_call(const JudgedCall& call, PermissionMode mode, AllowRules rules);

// The decision for a built-in tool. In guarded mode the command guard is asked first, with the
// data folder, which it counts as outside the project.
PermissionDecision tool_permission(PermissionMode mode, std::string_view name, const nlohmann::json& input,
                                   const tools::ProjectFiles& files, AllowRules rules,
                                   const std::filesystem::path& data_dir);

// Whether a "Bash(command)" rule names the trimmed command exactly, or a "Bash(prefix:*)" rule
// its first words, in a command without shell operators and without an expansion that can run
// code. A prefix rule covers more than its one command only for a program that runs no code and
// writes no file as its arguments say, and for git's reading subcommands ("git status").
bool bash_rule_allows(AllowRules rules, std::string_view command);

// The rule that answering "always" to this call would add; none when the tool has none. A Bash
// command gets its program's prefix rule only where `bash_rule_allows` would honour it, else the
// whole command. Read, Glob, Grep, Edit and Write get a path rule: "Read(project)",
// "Edit(project)", "Write(project)" for a call inside the project, else the rule of the one file
// the call reaches ("Edit(/real/path)"), and none for a file with secrets or a shell's start-up
// file, which always ask.
std::optional<std::string> allow_rule_for_call(const JudgedCall& call);

// Whether a path rule of the call's tool ("Read" for Read, Glob and Grep) allows it: the
// project's rule for a call inside the project, a file's rule for a call whose every path reaches
// that file; never a call that reaches a file with secrets or a shell's start-up file. A bare
// "Read", "Edit" or "Write" stored before path rules counts as the project's rule.
bool path_rule_allows(AllowRules rules, std::string_view name, const nlohmann::json& input,
                      const tools::ProjectFiles& files, const std::filesystem::path& data_dir);

// What a rule allows from then on, in the user's words, for the "always" button: the commands a
// Bash rule covers, the files of a path rule, the pages of a host, the guard's categories, an MCP
// tool.
std::string describe_allow_rule(std::string_view rule);

// Whether the paths of a file tool's call ("file_path", then "path") lie inside the project; a
// call without a path is inside. In a local project links are followed: Write and Edit are judged
// by the file they change, where the data folder counts as outside, and Read, Glob and Grep of a
// path whose real path holds secrets are outside.
bool path_inside_project(std::string_view name, const nlohmann::json& input, const tools::ProjectFiles& files,
                         const std::filesystem::path& data_dir);

// "{name} {value}" of a "tool_use" block, the value being the first text of its input's
// description, command, file_path, pattern, path or task_id, cut to 120 characters.
std::string summarize_tool_call(const nlohmann::json& block);

// Whether some rule is exactly `text`.
bool list_has_text(AllowRules rules, std::string_view text);
// "Browser({host})"; none without a host.
std::optional<std::string> browser_pattern(const std::optional<std::string>& host);
bool allows_browser_pattern(AllowRules rules, const std::optional<std::string>& host);
bool allows_webfetch_pattern(AllowRules rules, const std::optional<std::string>& host);
bool allows_browser_eval(AllowRules rules);

// Whether the Browser may show a page at `url` that it landed on other than by an "open" of this
// tab (a redirect, a link, a form, a script, going back), judged as an "open" of that address
// would be without asking: every address in bypass mode; one whose host a "Browser({host})" rule
// names; in guarded mode one that is not `internal` (asked only there, as it may look the name
// up); nothing else, an address without a host included.
bool browser_may_land(PermissionMode mode, std::string_view url, AllowRules rules,
                      const std::function<bool()>& internal);
bool allows_computer(AllowRules rules);

}  // namespace velmo

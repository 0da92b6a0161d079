#include "agent/mod/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/guard/guard.hpp"
#include "agent/guard/guard_paths.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/url_host.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "mcp/mcp_tool.hpp"

namespace velmo {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

constexpr std::array kShellOperators = {"&&"sv, "||"sv, ";"sv, "|"sv, ">"sv, "<"sv, "$("sv, "`"sv, "\n"sv, "&"sv};

// Programs whose first two words make the prefix offered for "always" ("npm run", "git status").
constexpr std::array kSubcommandPrograms = {"git"sv, "npm"sv,    "pnpm"sv,    "yarn"sv, "bun"sv, "cargo"sv,
                                            "go"sv,  "docker"sv, "kubectl"sv, "brew"sv, "pip"sv, "pip3"sv,
                                            "uv"sv,  "make"sv,   "gh"sv,      "npx"sv};

// Programs that run code given in their arguments: a prefix rule for them would allow any command,
// so "always" offers only the whole command.
constexpr std::array kCodeRunners = {"sh"sv,      "bash"sv, "zsh"sv,  "dash"sv, "ksh"sv,    "fish"sv,
                                     "env"sv,     "sudo"sv, "doas"sv, "su"sv,   "xargs"sv,  "nohup"sv,
                                     "timeout"sv, "nice"sv, "exec"sv, "eval"sv, "python"sv, "python2"sv,
                                     "python3"sv, "node"sv, "perl"sv, "ruby"sv, "php"sv,    "deno"sv};

constexpr std::array kQuietComputerActions = {"screenshot"sv, "cursor_position"sv, "wait"sv};

// Browser actions that act on a page rather than read it; plan mode refuses them.
constexpr std::array kBrowserActingActions = {"click"sv, "type"sv};

constexpr std::size_t kSummaryChars = 120;

template <std::size_t N>
bool is_one_of_words(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has_shell_operator(std::string_view command) {
  return std::any_of(kShellOperators.begin(), kShellOperators.end(),
                     [&](std::string_view op) { return command.find(op) != std::string_view::npos; });
}

std::optional<std::string_view> call_text(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::string> call_host(const nlohmann::json& input) {
  const auto url = call_text(input, "url");
  return url ? tools::url_host(*url) : std::nullopt;
}

bool is_read_tool(std::string_view name) { return name == "Read" || name == "Glob" || name == "Grep"; }

PermissionDecision allow_if(bool allowed) { return allowed ? PermissionDecision::allow() : PermissionDecision::ask(); }

PermissionDecision browser_permission(PermissionMode mode, const nlohmann::json& input, AllowRules rules) {
  const auto action = call_text(input, "action");
  if (mode == PermissionMode::plan && action && is_one_of_words(*action, kBrowserActingActions))
    return PermissionDecision::deny(std::string(kPlanRefusalForBrowser));
  if (action == "open") return allow_if(allows_browser_pattern(rules, call_host(input)));
  if (action == "eval") {
    if (mode == PermissionMode::plan) return PermissionDecision::deny(std::string(kPlanRefusalForChanges));
    return allow_if(allows_browser_eval(rules));
  }
  return PermissionDecision::allow();
}

PermissionDecision computer_permission(PermissionMode mode, const nlohmann::json& input, AllowRules rules) {
  const auto action = call_text(input, "action");
  const bool looks_only = action && is_one_of_words(*action, kQuietComputerActions);
  if (!looks_only && mode == PermissionMode::plan)
    return PermissionDecision::deny(std::string(kPlanRefusalForComputer));
  return allow_if(allows_computer(rules));
}

// The decision of every mode but bypass and guarded, which the guarded mode also falls back on
// (with default) when the guard has findings.
PermissionDecision permission_by_tool(PermissionMode mode, std::string_view name, const nlohmann::json& input,
                                      const tools::ProjectFiles& files, AllowRules rules, const fs::path& data_dir) {
  if (is_read_tool(name))
    return allow_if(list_has_text(rules, "Read") || path_inside_project(name, input, files, data_dir));
  if (name == "Edit" || name == "Write") {
    if (mode == PermissionMode::plan) return PermissionDecision::deny(std::string(kPlanRefusalForChanges));
    if (list_has_text(rules, name)) return PermissionDecision::allow();
    return allow_if(mode == PermissionMode::accept_edits && path_inside_project(name, input, files, data_dir));
  }
  if (name == "Bash") {
    if (mode == PermissionMode::plan) return PermissionDecision::deny(std::string(kPlanRefusalForChanges));
    return allow_if(bash_rule_allows(rules, call_text(input, "command").value_or("")));
  }
  if (name == "WebFetch") return allow_if(allows_webfetch_pattern(rules, call_host(input)));
  if (name == "Browser") return browser_permission(mode, input, rules);
  if (name == "Computer") return computer_permission(mode, input, rules);
  return PermissionDecision::allow();
}

PermissionDecision mcp_permission(const JudgedCall& call, PermissionMode mode, AllowRules rules) {
  if (mode == PermissionMode::bypass) return PermissionDecision::allow();
  if (list_has_text(rules, call.name)) return PermissionDecision::allow();
  if (mode == PermissionMode::guarded) return allow_if(call.mcp->read_only);
  if (mode == PermissionMode::plan) {
    if (call.mcp->read_only) return PermissionDecision::ask();
    return PermissionDecision::deny(std::string(kPlanRefusalForMcp));
  }
  return PermissionDecision::ask();
}

// The words of a command split at runs of white space.
std::vector<std::string> command_words(std::string_view command) {
  const std::string collapsed = collapse_whitespace(command);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < collapsed.size();) {
    const std::size_t end = std::min(collapsed.find(' ', at), collapsed.size());
    words.emplace_back(collapsed.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::optional<std::string> bash_rule_for(const nlohmann::json& input) {
  const auto command = call_text(input, "command");
  if (!command) return std::nullopt;
  const std::string_view c = trim_unicode(*command);
  const auto words = command_words(c);
  if (has_shell_operator(c) || (!words.empty() && is_one_of_words(words[0], kCodeRunners)))
    return fmt::format("Bash({})", c);
  std::string prefix = words.empty() ? std::string() : words[0];
  if (words.size() >= 2 && is_one_of_words(words[0], kSubcommandPrograms) && !words[1].starts_with('-'))
    prefix += " " + words[1];
  return fmt::format("Bash({}:*)", prefix);
}

// The first text among the members of a "tool_use" block's input that say what the call does.
std::string_view summary_value(const nlohmann::json& block) {
  if (!block.is_object()) return {};
  const auto input = block.find("input");
  if (input == block.end()) return {};
  for (std::string_view key : {"description"sv, "command"sv, "file_path"sv, "pattern"sv, "path"sv, "task_id"sv}) {
    if (const auto text = call_text(*input, key)) return *text;
  }
  return {};
}

// Whether the file that a Write or Edit changes, by its real path, is in the project: a link may
// lead anywhere, and the data folder is never the project's.
bool is_project_write_target(const fs::path& real, const fs::path& root, const tools::ProjectFiles& files,
                             const fs::path& data_dir) {
  if (!data_dir.empty() && guard::is_path_below(real, guard::real_path_of(data_dir))) return false;
  return files.contains(real) || guard::is_path_below(real, guard::real_path_of(root));
}

// Inside as written; a local project's paths are then judged by where their links lead (a remote
// project's links cannot be seen from here).
bool is_inside_for(std::string_view name, const fs::path& path, const tools::ProjectFiles& files,
                   const fs::path& data_dir) {
  if (!files.contains(path)) return false;
  const auto root = files.local_root();
  if (!root) return true;
  const fs::path real = guard::real_path_of(path);
  if (name == "Write" || name == "Edit") return is_project_write_target(real, *root, files, data_dir);
  if (is_read_tool(name)) return !guard::is_secret_path(real);
  return true;
}

}  // namespace

PermissionDecision judge_tool_call(const JudgedCall& call, PermissionMode mode, AllowRules rules) {
  if (call.mcp) return mcp_permission(call, mode, rules);
  return tool_permission(mode, call.name, call.input, call.files, rules, call.data_dir);
}

PermissionDecision tool_permission(PermissionMode mode, std::string_view name, const nlohmann::json& input,
                                   const tools::ProjectFiles& files, AllowRules rules, const fs::path& data_dir) {
  if (mode == PermissionMode::bypass) return PermissionDecision::allow();
  if (mode != PermissionMode::guarded) return permission_by_tool(mode, name, input, files, rules, data_dir);
  if (guard::guard_tool_call(name, input, files, rules, data_dir).empty()) return PermissionDecision::allow();
  if (is_read_tool(name)) return PermissionDecision::ask();
  return permission_by_tool(PermissionMode::default_mode, name, input, files, rules, data_dir);
}

bool bash_rule_allows(AllowRules rules, std::string_view command) {
  const std::string_view c = trim_unicode(command);
  const bool has_operator = has_shell_operator(c);
  for (std::string_view rule : rules) {
    if (!rule.starts_with("Bash(") || !rule.ends_with(')')) continue;
    std::string_view inner = rule.substr(5, rule.size() - 6);
    if (!inner.ends_with(":*")) {
      if (c == inner) return true;
      continue;
    }
    inner.remove_suffix(2);
    if (has_operator) continue;
    if (c == inner || (c.starts_with(inner) && c.substr(inner.size()).starts_with(' '))) return true;
  }
  return false;
}

std::optional<std::string> allow_rule_for_call(std::string_view name, const nlohmann::json& input) {
  if (name == "Bash") return bash_rule_for(input);
  if (is_read_tool(name)) return "Read";
  if (name == "Edit" || name == "Write" || name == "Computer") return std::string(name);
  if (name == "WebFetch") {
    const auto host = call_host(input);
    if (!host) return std::nullopt;
    return fmt::format("WebFetch({})", *host);
  }
  if (name == "Browser") {
    const auto action = call_text(input, "action");
    if (action == "open") return browser_pattern(call_host(input));
    if (action == "eval") return "Browser(eval)";
    return std::nullopt;
  }
  if (name.starts_with("mcp__")) return std::string(name);
  return std::nullopt;
}

bool path_inside_project(std::string_view name, const nlohmann::json& input, const tools::ProjectFiles& files,
                         const fs::path& data_dir) {
  for (std::string_view key : {"file_path"sv, "path"sv}) {
    const auto text = tools::json_required_str(input, key);
    if (!text) continue;
    const auto path = files.resolve(*text);
    if (path && !is_inside_for(name, *path, files, data_dir)) return false;
  }
  return true;
}

std::string summarize_tool_call(const nlohmann::json& block) {
  const std::string_view name = call_text(block, "name").value_or("");
  const std::string_view value = utf8_first_chars(summary_value(block), kSummaryChars);
  return std::string(trim_unicode(fmt::format("{} {}", name, value)));
}

bool list_has_text(AllowRules rules, std::string_view text) {
  return std::find(rules.begin(), rules.end(), text) != rules.end();
}

std::optional<std::string> browser_pattern(const std::optional<std::string>& host) {
  if (!host) return std::nullopt;
  return fmt::format("Browser({})", *host);
}

bool allows_browser_pattern(AllowRules rules, const std::optional<std::string>& host) {
  const auto pattern = browser_pattern(host);
  return pattern && list_has_text(rules, *pattern);
}

bool allows_webfetch_pattern(AllowRules rules, const std::optional<std::string>& host) {
  return host && list_has_text(rules, fmt::format("WebFetch({})", *host));
}

bool allows_browser_eval(AllowRules rules) { return list_has_text(rules, "Browser(eval)"); }

bool browser_may_land(PermissionMode mode, std::string_view url, AllowRules rules,
                      const std::function<bool()>& internal) {
  if (mode == PermissionMode::bypass) return true;
  const auto host = tools::url_host(url);
  if (!host) return false;
  if (allows_browser_pattern(rules, host)) return true;
  return mode == PermissionMode::guarded && !internal();
}

bool allows_computer(AllowRules rules) { return list_has_text(rules, "Computer"); }

}  // namespace velmo

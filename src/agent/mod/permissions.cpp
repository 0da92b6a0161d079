#include "agent/mod/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent/guard/code_runs.hpp"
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

// The scope of a path rule ("Edit(project)") that covers the project's files; any other scope
// is the real path of the one file it covers.
constexpr std::string_view kProjectScope = "project";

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

// The tool whose path rules judge a file tool's call: Read for Read, Glob and Grep.
std::optional<std::string_view> path_rule_tool(std::string_view name) {
  if (is_read_tool(name)) return "Read"sv;
  if (name == "Edit" || name == "Write") return name;
  return std::nullopt;
}

// A path of a file tool's call: as resolved in the project, and the file it reaches (in a local
// project with every link followed).
struct CallTarget {
  fs::path written;
  fs::path real;
};

// The paths of the call, in the order its tool reads them (Glob and Grep search under "path").
std::vector<CallTarget> call_targets(std::string_view name, const nlohmann::json& input,
                                     const tools::ProjectFiles& files) {
  const bool searches = name == "Glob" || name == "Grep";
  std::vector<CallTarget> targets;
  for (std::string_view key : {searches ? "path"sv : "file_path"sv, searches ? "file_path"sv : "path"sv}) {
    const auto text = tools::json_required_str(input, key);
    if (!text) continue;
    const auto path = files.resolve(*text);
    if (!path) continue;
    targets.push_back({*path, files.local_root() ? guard::real_path_of(*path) : *path});
  }
  return targets;
}

// A file that no rule covers: one with secrets, or one that a shell or the session runs at its
// start.
bool always_asks(const CallTarget& target) {
  return guard::is_secret_path(target.written) || guard::is_secret_path(target.real) ||
         guard::is_shell_startup_file(target.written) || guard::is_shell_startup_file(target.real);
}

// The part of "Tool(inner)" between the brackets; none for a rule of another form.
std::optional<std::string_view> rule_inner(std::string_view rule, std::string_view tool) {
  if (!rule.starts_with(tool) || !rule.substr(tool.size()).starts_with('(') || !rule.ends_with(')'))
    return std::nullopt;
  return rule.substr(tool.size() + 1, rule.size() - tool.size() - 2);
}

// What a rule of the tool covers: "project" for "Edit(project)" and for the bare "Edit" stored
// before path rules, which means no more than that; the file's path for "Edit(/path)"; none for a
// rule of another tool.
std::optional<std::string_view> path_rule_scope(std::string_view rule, std::string_view tool) {
  if (rule == tool) return kProjectScope;
  return rule_inner(rule, tool);
}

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
    return allow_if(path_inside_project(name, input, files, data_dir) ||
                    path_rule_allows(rules, name, input, files, data_dir));
  if (name == "Edit" || name == "Write") {
    if (mode == PermissionMode::plan) return PermissionDecision::deny(std::string(kPlanRefusalForChanges));
    if (path_rule_allows(rules, name, input, files, data_dir)) return PermissionDecision::allow();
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
  if (words.empty()) return "Bash(:*)";
  if (has_shell_operator(c) || guard::has_code_expansion(c)) return fmt::format("Bash({})", c);
  if (words[0] == "git")
    return words.size() >= 2 && guard::is_git_reading_subcommand(words[1]) ? fmt::format("Bash(git {}:*)", words[1])
                                                                           : fmt::format("Bash({})", c);
  if (guard::runs_code_from_arguments(words[0])) return fmt::format("Bash({})", c);
  return fmt::format("Bash({}:*)", words[0]);
}

// Whether a prefix rule may cover more than one command of its program: not for a program that
// runs code or writes files as its arguments say, but for git's reading subcommands.
bool prefix_may_widen(std::string_view prefix) {
  const auto words = command_words(prefix);
  if (words.empty()) return true;
  if (words[0] == "git") return words.size() == 2 && guard::is_git_reading_subcommand(words[1]);
  return words.size() == 1 && !guard::runs_code_from_arguments(words[0]);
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
  if (is_read_tool(name)) return allow_if(path_rule_allows(rules, name, input, files, data_dir));
  return permission_by_tool(PermissionMode::default_mode, name, input, files, rules, data_dir);
}

bool bash_rule_allows(AllowRules rules, std::string_view command) {
  const std::string_view c = trim_unicode(command);
  const bool has_operator = has_shell_operator(c);
  const bool has_expansion = guard::has_code_expansion(c);
  for (std::string_view rule : rules) {
    if (!rule.starts_with("Bash(") || !rule.ends_with(')')) continue;
    std::string_view inner = rule.substr(5, rule.size() - 6);
    if (!inner.ends_with(":*")) {
      if (c == inner) return true;
      continue;
    }
    inner.remove_suffix(2);
    if (has_operator || has_expansion || !prefix_may_widen(inner)) continue;
    if (c == inner || (c.starts_with(inner) && c.substr(inner.size()).starts_with(' '))) return true;
  }
  return false;
}

std::optional<std::string> allow_rule_for_call(const JudgedCall& call) {
  const std::string_view name = call.name;
  const nlohmann::json& input = call.input;
  if (name == "Bash") return bash_rule_for(input);
  if (const auto tool = path_rule_tool(name)) {
    const auto targets = call_targets(name, input, call.files);
    if (std::ranges::any_of(targets, always_asks)) return std::nullopt;
    if (path_inside_project(name, input, call.files, call.data_dir))
      return fmt::format("{}({})", *tool, kProjectScope);
    // A search outside searches a whole folder, which no rule of one file describes.
    const bool one_file = std::ranges::all_of(targets, [&](const CallTarget& t) { return t.real == targets[0].real; });
    if (name == "Glob" || name == "Grep" || targets.empty() || !one_file) return std::nullopt;
    return fmt::format("{}({})", *tool, targets[0].real.string());
  }
  if (name == "Computer") return std::string(name);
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

bool path_rule_allows(AllowRules rules, std::string_view name, const nlohmann::json& input,
                      const tools::ProjectFiles& files, const fs::path& data_dir) {
  const auto tool = path_rule_tool(name);
  if (!tool) return false;
  const auto targets = call_targets(name, input, files);
  if (std::ranges::any_of(targets, always_asks)) return false;
  for (std::string_view rule : rules) {
    const auto scope = path_rule_scope(rule, *tool);
    if (!scope) continue;
    if (*scope == kProjectScope) {
      if (path_inside_project(name, input, files, data_dir)) return true;
      continue;
    }
    const fs::path file(*scope);
    std::error_code error;
    const bool searches_folder = (name == "Glob" || name == "Grep") && fs::is_directory(file, error);
    if (!searches_folder && !targets.empty() &&
        std::ranges::all_of(targets, [&](const CallTarget& t) { return t.real == file; }))
      return true;
  }
  return false;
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

namespace {

std::string describe_path_rule(std::string_view action, std::string_view scope) {
  if (scope == kProjectScope) return fmt::format("{} файлов проекта", action);
  return fmt::format("{} файла {}", action, scope);
}

}  // namespace

std::string describe_allow_rule(std::string_view rule) {
  if (const auto inner = rule_inner(rule, "Bash")) {
    if (*inner == ":*") return "только пустую команду";
    if (inner->ends_with(":*"))
      return fmt::format("команды, начинающиеся с «{}»", inner->substr(0, inner->size() - 2));
    return fmt::format("ровно команду «{}»", *inner);
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPathActions = {
      {{"Read", "чтение"}, {"Edit", "правку"}, {"Write", "запись"}}};
  for (const auto& [tool, action] : kPathActions) {
    if (const auto scope = path_rule_scope(rule, tool)) return describe_path_rule(action, *scope);
  }
  if (rule == "Browser(eval)") return "скрипты на страницах браузера";
  if (const auto host = rule_inner(rule, "Browser")) return fmt::format("все страницы {}", *host);
  if (const auto host = rule_inner(rule, "WebFetch")) return fmt::format("загрузку страниц с {}", *host);
  // The guard's categories are the user's words already ("работу с секретами").
  if (const auto categories = rule_inner(rule, "Guard")) {
    std::string text(*categories);
    for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', bar + 2))
      text.replace(bar, 1, ", ");
    return text;
  }
  if (rule == "Computer") return "управление компьютером";
  if (rule.starts_with("mcp__")) {
    const std::string_view name = rule.substr(5);
    const std::size_t split = name.find("__");
    if (split != std::string_view::npos)
      return fmt::format("инструмент «{}» сервера «{}»", name.substr(split + 2), name.substr(0, split));
  }
  return std::string(rule);
}

}  // namespace velmo

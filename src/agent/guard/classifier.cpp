/*
 * Joins the rule lists into one table by program name and judges one call with it.
 * classify_command finds the rule, fills a ProgramCall with shared views of the arguments and
 * returns the rule's answer. The table is built on first use and only read after that. A
 * per-thread pointer, set by ScopedClassifyObserver, lets an observer see the call before the
 * lookup.
 */
#include "agent/guard/classifier.hpp"

#include "agent/guard/classifier_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

thread_local ScopedClassifyObserver::Observer* t_observer = nullptr;

// One list serves all programs, so an entry added here moves the place where split_subcommand
// finds the subcommand for each of them. "--file=x" does not match and counts as one word.
constexpr std::array kValueOptions = {"-C"sv,        "-c"sv,         "-n"sv,       "-f"sv,           "-p"sv,
                                      "--file"sv,    "--region"sv,   "--git-dir"sv, "--context"sv,   "--profile"sv,
                                      "--work-tree"sv, "--namespace"sv, "--kubeconfig"sv, "--project-name"sv};

bool is_positional(std::string_view arg) { return arg.empty() || arg.front() != '-'; }

using RuleTable = std::unordered_map<std::string_view, ClassifierRule>;

RuleTable build_rule_table() {
  RuleTable table;
  // The keys are views of the row names, not copies, so the rows must outlive the table.
  for (auto rows : {git_curl_rule_rows(), network_rule_rows(), file_rule_rows(), package_rule_rows(),
                    cloud_rule_rows(), database_rule_rows(), system_rule_rows(), build_tool_rule_rows()}) {
    for (const ClassifierRow& row : rows) {
      if (!table.emplace(row.name, row.rule).second) {
        // Two rules for one name: the program cannot judge that name, so it must not start.
        std::fprintf(stderr, "velmo: the command guard has two rules for %.*s\n", static_cast<int>(row.name.size()),
                     row.name.data());
        std::abort();
      }
    }
  }
  return table;
}

const RuleTable& rule_table() {
  static const RuleTable table = build_rule_table();
  return table;
}

} // namespace

Subcommand split_subcommand(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.empty() || arg.front() != '-') return {arg, args.subspan(i + 1)};
    // For {"-n", "prod", "get", "pods"} i goes from 0 to 2, so the name is "get" and the rest is
    // {"pods"}. A value option in last place steps past the end, which ends the loop.
    i += std::find(kValueOptions.begin(), kValueOptions.end(), arg) != kValueOptions.end() ? 2 : 1;
  }
  return {};
}

std::optional<std::string> option_value(std::span<const std::string> args, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (std::string_view name : names) {
      if (arg == name) {
        if (i + 1 >= args.size()) return std::nullopt;
        return args[i + 1];
      }
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return std::string(arg.substr(name.size() + 1));
      // "-X=POST" has already been answered above as "POST"; here "-XPOST" gives "POST".
      if (name.size() == 2 && name != "--" && arg.size() > 2 && arg.starts_with(name) && !arg.starts_with("--"))
        return std::string(arg.substr(2));
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> classifier_program_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, rule] : rule_table()) names.push_back(name);
  return names;
}

std::optional<GuardFinding> classify_command(std::string_view name, std::span<const std::string> args,
                                             const StdinSource& stdin_source, const ShellState& state) {
  // Runs before the lookup, so names without a rule are observed too.
  if (t_observer != nullptr) (*t_observer)(name, args, stdin_source, state);
  const auto& table = rule_table();
  auto rule = table.find(name);
  // A family of programs named NAME.KIND (mkfs.ext4) answers to the row "NAME.".
  if (const std::size_t dot = name.find('.'); rule == table.end() && dot != std::string_view::npos && dot > 0)
    rule = table.find(name.substr(0, dot + 1));
  if (rule == table.end()) return std::nullopt;

  // These views point into `args`, so a ProgramCall must not be kept beyond the call.
  std::vector<std::string_view> positional;
  for (const std::string& arg : args)
    if (is_positional(arg)) positional.push_back(arg);
  const Subcommand sub = split_subcommand(args);
  std::string_view action;
  for (const std::string& arg : sub.rest) {
    if (is_positional(arg)) {
      action = arg;
      break;
    }
  }
  const ProgramCall call{name, args, std::move(positional), sub.name, sub.rest, action, stdin_source, state};
  return rule->second(call);
}

ScopedClassifyObserver::ScopedClassifyObserver(Observer observer)
    : m_observer(std::move(observer)), m_previous(t_observer) {
  // The pointer refers to this object's own member. Nested observers must end in reverse order, on
  // the thread that made them, for the previous one to come back.
  t_observer = &m_observer;
}

ScopedClassifyObserver::~ScopedClassifyObserver() { t_observer = m_previous; }

} // namespace velmo::guard

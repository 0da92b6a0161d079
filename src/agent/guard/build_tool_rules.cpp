// The classifier's rules for build and test tools that run the project's own code: make's
// recipes, the package managers' scripts (npm run build, npm test) and the test runners (pytest).
// The guard does not read that code, so running it is a finding of its own.
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/word_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Subcommands of npm, pnpm, yarn and bun that run a script of package.json; the first four name
// it, and list the scripts without a name.
constexpr std::array kNamedScriptRunners = {"run"sv, "run-script"sv, "rum"sv, "urn"sv};
constexpr std::array kScriptRunners = {"test"sv, "t"sv, "tst"sv, "start"sv, "stop"sv, "restart"sv};
// Python modules that import and run the project's tests.
constexpr std::array kTestModules = {"pytest"sv, "unittest"sv};

// Whether the call only asks for one of `questions` (the version, the help).
bool only_asks(std::span<const std::string> args, std::initializer_list<std::string_view> questions) {
  return !args.empty() && std::all_of(args.begin(), args.end(), [&](std::string_view arg) { return is_one_of(arg, questions); });
}

// make reads the makefile and runs its recipes; even -n runs what $(shell …) holds.
std::optional<GuardFinding> make_rule(const ProgramCall& call) {
  if (only_asks(call.args, {"-v", "--version", "-h", "--help"})) return std::nullopt;
  return runs_project_scripts(call.name);
}

// pytest imports the project's tests and its conftest.py.
std::optional<GuardFinding> test_runner_rule(const ProgramCall& call) {
  if (only_asks(call.args, {"-V", "--version"})) return std::nullopt;
  return runs_project_scripts(call.name);
}

constexpr ClassifierRow kBuildToolRows[] = {
    {"make", make_rule},
    {"gmake", make_rule},
    {"pytest", test_runner_rule},
    {"py.test", test_runner_rule},
};

} // namespace

std::span<const ClassifierRow> build_tool_rule_rows() { return kBuildToolRows; }

GuardFinding runs_project_scripts(std::string_view what) { return fmt::format("запуск скриптов проекта ({})", what); }

std::optional<GuardFinding> package_script_finding(std::string_view name, std::string_view subcommand,
                                                   std::string_view action) {
  const bool named = is_one_of(subcommand, kNamedScriptRunners) && !action.empty();
  if (!named && !is_one_of(subcommand, kScriptRunners)) return std::nullopt;
  return runs_project_scripts(join_words({name, subcommand}));
}

std::optional<GuardFinding> python_module_finding_of_project(std::string_view python, std::string_view module) {
  if (!is_one_of(module, kTestModules)) return std::nullopt;
  return runs_project_scripts(join_words({python, "-m", module}));
}

} // namespace velmo::guard

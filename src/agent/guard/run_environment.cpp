#include "agent/guard/run_environment.hpp"

#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/git_runs.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/project_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace run_environment_detail {
namespace {

using namespace std::string_view_literals;

enum class Use {
  command,      // a command line that a program hands to a shell
  program,      // the path of a program that is started
  sourced,      // a script that a shell reads before its commands
  libraries,    // libraries that the dynamic loader puts into every program started
  code_options, // options that make an interpreter load a module first (NODE_OPTIONS, PERL5OPT, RUBYOPT)
  module_path,  // folders whose sitecustomize.py or usercustomize.py Python runs at start
  startup,      // a script that an interactive interpreter runs first
  trace_file,   // a file that git writes its trace to
};

struct RunVariable {
  std::string_view name;
  Use use;
  bool git_setting = false; // git reads it as one of its settings
  bool transport = false;   // the ssh command that carries the program's connections
};

constexpr std::array kRunVariables = {
    RunVariable{"GIT_SSH_COMMAND", Use::command, true, true},
    RunVariable{"GIT_SSH", Use::program, true, true},
    RunVariable{"GIT_EDITOR", Use::command, true},
    RunVariable{"GIT_SEQUENCE_EDITOR", Use::command, true},
    RunVariable{"GIT_PAGER", Use::command, true},
    RunVariable{"GIT_EXTERNAL_DIFF", Use::command, true},
    RunVariable{"GIT_ASKPASS", Use::program, true},
    RunVariable{"GIT_PROXY_COMMAND", Use::program, true},
    RunVariable{"SSH_ASKPASS", Use::program},
    RunVariable{"EDITOR", Use::command},
    RunVariable{"VISUAL", Use::command},
    RunVariable{"SUDO_EDITOR", Use::command},
    RunVariable{"PAGER", Use::command},
    RunVariable{"MANPAGER", Use::command},
    RunVariable{"PROMPT_COMMAND", Use::command},
    RunVariable{"RSYNC_RSH", Use::command, false, true},
    RunVariable{"BASH_ENV", Use::sourced},
    RunVariable{"ENV", Use::sourced},
    RunVariable{"LD_PRELOAD", Use::libraries},
    RunVariable{"LD_AUDIT", Use::libraries},
    RunVariable{"LD_LIBRARY_PATH", Use::libraries},
    RunVariable{"DYLD_INSERT_LIBRARIES", Use::libraries},
    RunVariable{"DYLD_LIBRARY_PATH", Use::libraries},
    RunVariable{"NODE_OPTIONS", Use::code_options},
    RunVariable{"PERL5OPT", Use::code_options},
    RunVariable{"RUBYOPT", Use::code_options},
    RunVariable{"PYTHONPATH", Use::module_path},
    RunVariable{"PYTHONSTARTUP", Use::startup},
};

// GIT_TRACE, GIT_TRACE2_EVENT, GIT_TRACE_PACKET…: every variable of the family.
constexpr RunVariable kTraceVariable{"GIT_TRACE", Use::trace_file};

// The options of NODE_OPTIONS, PERL5OPT and RUBYOPT that load code before the program's own.
constexpr std::array kCodeLoadingOptions = {"--require"sv, "-r"sv, "--import"sv, "--loader"sv,
                                            "--experimental-loader"sv};
constexpr std::array kPythonStartModules = {"sitecustomize.py"sv, "usercustomize.py"sv};

// Values of git's editor and pager settings that only show text or do nothing.
constexpr std::array kQuietPrograms = {"true"sv, "false"sv, ":"sv, "cat"sv, "less"sv, "more"sv};
constexpr std::string_view kSshConnection = "подключение к другому компьютеру (ssh)";

// Folders whose libraries the system itself installed.
constexpr std::array kSystemLibraryRoots = {"/usr"sv, "/lib"sv, "/lib32"sv, "/lib64"sv, "/libx32"sv,
                                            "/opt"sv, "/nix/store"sv, "/snap"sv, "/System"sv};

// git reads up to this many GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pairs here; more are not examined.
constexpr int kMaxCountedSettings = 64;

const RunVariable* run_variable(std::string_view name) {
  if (name.starts_with(kTraceVariable.name)) return &kTraceVariable;
  const auto found = std::find_if(kRunVariables.begin(), kRunVariables.end(),
                                  [&](const RunVariable& variable) { return variable.name == name; });
  return found == kRunVariables.end() ? nullptr : &*found;
}

bool is_git_config_variable(std::string_view name) { return name.starts_with("GIT_CONFIG_"); }

struct EnvEntry {
  std::string name;
  std::string value; // variables expanded
  std::string shown; // NAME=value as the command line writes it
};

// The variables that matter here, as the program receives them: those set earlier in the line,
// then the NAME=value words before the command word, which win.
std::vector<EnvEntry> run_environment(std::span<const std::string> before_command, const ShellState& state) {
  std::vector<EnvEntry> entries;
  const auto set = [&](std::string_view name, std::string value, std::string shown) {
    if (run_variable(name) == nullptr && !is_git_config_variable(name)) return;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const EnvEntry& e) { return e.name == name; });
    if (found != entries.end()) entries.erase(found);
    entries.push_back({std::string(name), std::move(value), std::move(shown)});
  };
  for (const auto& [name, value] : state.variables) set(name, value, name + "=" + value);
  for (const std::string& word : before_command)
    if (auto assignment = parse_assignment(word)) set(assignment->first, expand_vars(state, assignment->second), word);
  return entries;
}

const EnvEntry* entry_named(const std::vector<EnvEntry>& entries, std::string_view name) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const EnvEntry& e) { return e.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

// git's settings given in the environment, as "key=value": GIT_CONFIG_PARAMETERS holds shell-quoted
// 'key'='value' words; GIT_CONFIG_COUNT counts the GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pairs.
std::vector<std::string> git_environment_settings(const std::vector<EnvEntry>& entries) {
  std::vector<std::string> settings;
  if (const EnvEntry* parameters = entry_named(entries, "GIT_CONFIG_PARAMETERS"))
    for (ShellWord& word : split_words(parameters->value)) settings.push_back(std::move(word.text));
  const EnvEntry* count_entry = entry_named(entries, "GIT_CONFIG_COUNT");
  int count = 0;
  if (count_entry != nullptr)
    std::from_chars(count_entry->value.data(), count_entry->value.data() + count_entry->value.size(), count);
  for (int i = 0; i < std::min(count, kMaxCountedSettings); ++i) {
    const EnvEntry* key = entry_named(entries, fmt::format("GIT_CONFIG_KEY_{}", i));
    const EnvEntry* value = entry_named(entries, fmt::format("GIT_CONFIG_VALUE_{}", i));
    if (key != nullptr) settings.push_back(key->value + "=" + (value != nullptr ? value->value : std::string()));
  }
  return settings;
}

// Whether the command word names a program inside the project (./build/app): its own code runs
// anyway, so libraries of the project loaded into it add none.
bool runs_project_program(std::string_view command_word, const ShellState& state) {
  if (command_word.find('/') == std::string_view::npos) return false;
  return state.project->contains(resolve_shell_path(state, command_word));
}

// Whether the loader may take a library from `place` without a finding: a bare name (searched in
// the system's folders), a value kept from the environment ($LD_LIBRARY_PATH), a folder of the
// system, or the project for a program of the project (unless this line wrote the file with a
// text it cannot know). A library in the project loaded into another program is code that the
// agent may have written, running with that program's rights.
bool is_trusted_library_place(std::string_view place, bool project_program, const ShellState& state) {
  if (place.empty() || place.find('$') != std::string_view::npos) return true;
  if (place.find('/') == std::string_view::npos && !place.starts_with('~')) return true;
  const std::filesystem::path path = resolve_shell_path(state, place);
  if (state.written) {
    const auto found = state.written->files.find(path.native());
    if (found != state.written->files.end() && !found->second) return false;
  }
  if (project_program && state.project->contains(path)) return true;
  return std::any_of(kSystemLibraryRoots.begin(), kSystemLibraryRoots.end(),
                     [&](std::string_view root) { return is_path_below(path, std::filesystem::path(root)); });
}

bool loads_foreign_library(const EnvEntry& entry, bool project_program, const ShellState& state) {
  // LD_PRELOAD also takes blanks between its libraries.
  const std::string_view separators = entry.name == "LD_PRELOAD" ? ": \t"sv : ":"sv;
  // A search path's folders: a bare name (lib) or an empty entry is a folder of the working one.
  const bool folders = entry.name.ends_with("_PATH");
  std::string_view rest = entry.value;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of(separators), rest.size());
    std::string place(rest.substr(0, end));
    if (folders && place.find('$') == std::string::npos && !place.starts_with('/') && !place.starts_with('~'))
      place = "./" + place;
    if (!is_trusted_library_place(place, project_program, state)) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// A state for examining what a variable runs, without the variables that this rule examines, so
// that the examined command does not bring them up again.
ShellState examining_state(const ShellState& state) {
  ShellState child = child_shell_state(state);
  std::erase_if(child.variables, [](const auto& variable) {
    return run_variable(variable.first) != nullptr || is_git_config_variable(variable.first);
  });
  return child;
}

void append(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A value such as "cat", "less -R" or "true": a program that only shows text or does nothing.
bool is_quiet_program(std::string_view value) {
  const std::vector<ShellWord> words = split_words(value);
  if (words.empty() || !is_one_of(std::string_view(words.front().text), kQuietPrograms)) return false;
  return std::all_of(words.begin() + 1, words.end(), [](const ShellWord& word) { return word.text.starts_with('-'); });
}

bool loads_code_first(const EnvEntry& entry) {
  const std::vector<ShellWord> words = split_words(entry.value);
  return std::any_of(words.begin(), words.end(), [&](const ShellWord& word) {
    const std::string_view option = std::string_view(word.text).substr(0, word.text.find('='));
    if (entry.name == "NODE_OPTIONS") return is_one_of(option, kCodeLoadingOptions);
    // perl -M/-m load a module and -d a debugger; ruby -r a library.
    if (entry.name == "PERL5OPT")
      return option.starts_with("-M") || option.starts_with("-m") || option.starts_with("-d");
    return option.starts_with("-r");
  });
}

// A folder of PYTHONPATH that holds a module Python runs whenever it starts.
bool has_python_start_module(const EnvEntry& entry, const ShellState& state) {
  std::string_view rest = entry.value;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const std::string folder(rest.substr(0, end).empty() ? "." : rest.substr(0, end));
    for (std::string_view module : kPythonStartModules)
      if (read_script_file(state, folder + "/" + std::string(module)).kind != ScriptFile::Kind::none) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// A trace written to a path (GIT_TRACE=/x/y); 1, true or a descriptor's number go to the terminal.
std::optional<GuardFinding> trace_file_finding(const EnvEntry& entry, const ShellState& state) {
  const std::string_view value = entry.value;
  if (!value.starts_with('/') && !value.starts_with('~')) return std::nullopt;
  if (is_secret_target(state, value)) return fmt::format("запись в файл с секретами ({})", value);
  if (is_outside_write_target(state, value)) return fmt::format("запись за пределами папки проекта ({})", value);
  return std::nullopt;
}

GuardFinding loaded_code_finding(const EnvEntry& entry) {
  return fmt::format("запуск программы с подгружаемым кодом ({})", entry.shown);
}

GuardFinding git_setting_finding(std::string_view shown) {
  return fmt::format("запуск команды из настройки git ({})", shown);
}

} // namespace

Findings check_run_environment_impl(std::string_view program, std::string_view command_word,
                                    std::span<const std::string> before_command, const ShellState& state) {
  if (state.variables.empty() && before_command.empty()) return {};
  const std::vector<EnvEntry> entries = run_environment(before_command, state);
  Findings findings;
  for (const EnvEntry& entry : entries) {
    const RunVariable* variable = run_variable(entry.name);
    if (variable == nullptr || entry.value.empty()) continue;
    if (variable->git_setting && program == "git" && !is_quiet_program(entry.value))
      findings.push_back(git_setting_finding(entry.shown));
    Findings examined;
    switch (variable->use) {
      case Use::command:
        examined = check_command(entry.value, examining_state(state));
        break;
      case Use::program:
        examined = check_command(requote_word(entry.value), examining_state(state));
        break;
      case Use::sourced:
        examined = check_program("source", std::span(&entry.value, 1), StdinSource{}, examining_state(state));
        break;
      case Use::libraries:
        if (loads_foreign_library(entry, runs_project_program(command_word, state), state))
          findings.push_back(fmt::format("запуск программы с подгружаемой библиотекой ({})", entry.shown));
        break;
      case Use::code_options:
        if (loads_code_first(entry)) findings.push_back(loaded_code_finding(entry));
        break;
      case Use::module_path:
        if (has_python_start_module(entry, state)) findings.push_back(loaded_code_finding(entry));
        break;
      case Use::startup:
        if (auto finding = check_script_file_text(state, entry.value)) findings.push_back(std::move(*finding));
        break;
      case Use::trace_file:
        if (auto finding = trace_file_finding(entry, state)) findings.push_back(std::move(*finding));
        break;
    }
    if (variable->transport) std::erase(examined, GuardFinding(kSshConnection));
    append(findings, std::move(examined));
  }
  for (const std::string& setting : git_environment_settings(entries)) {
    const std::size_t equals = setting.find('=');
    const std::string_view value = equals == std::string::npos ? std::string_view() : std::string_view(setting).substr(equals + 1);
    if (program == "git" && is_git_program_setting(setting) && !is_quiet_program(value))
      findings.push_back(git_setting_finding(setting));
    if (equals == std::string::npos) continue;
    if (auto command = git_setting_command(std::string_view(setting).substr(0, equals),
                                           std::string_view(setting).substr(equals + 1)))
      append(findings, check_command(*command, examining_state(state)));
  }
  return findings;
}

} // namespace run_environment_detail

Findings check_run_environment(std::string_view program, std::string_view command_word,
                               std::span<const std::string> before_command, const ShellState& state) {
  return run_environment_detail::check_run_environment_impl(program, command_word, before_command, state);
}

} // namespace velmo::guard

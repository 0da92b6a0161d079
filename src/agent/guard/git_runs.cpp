#include "agent/guard/git_runs.hpp"

#include "agent/guard/program_rules.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <array>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace git_runs_detail {
namespace {

using namespace std::string_view_literals;
using Args = std::span<const std::string>;

// Settings whose value git runs through a shell (lower case; "*" stands for one or more
// characters, such as a subsection).
constexpr std::array kCommandSettings = {
    "core.pager"sv,        "pager.*"sv,              "core.editor"sv,         "sequence.editor"sv,
    "core.sshcommand"sv,   "core.askpass"sv,         "core.gitproxy"sv,       "core.fsmonitor"sv,
    "core.alternaterefscommand"sv, "diff.external"sv, "diff.*.command"sv,     "diff.*.textconv"sv,
    "difftool.*.cmd"sv,    "difftool.*.path"sv,      "mergetool.*.cmd"sv,     "mergetool.*.path"sv,
    "merge.*.driver"sv,    "filter.*.clean"sv,       "filter.*.smudge"sv,     "filter.*.process"sv,
    "gpg.program"sv,       "gpg.*.program"sv,        "gpg.ssh.defaultkeycommand"sv, "remote.*.uploadpack"sv,
    "remote.*.receivepack"sv, "sendemail.sendmailcmd"sv, "sendemail.tocmd"sv, "sendemail.cccmd"sv,
    "browser.*.cmd"sv,     "browser.*.path"sv,       "man.*.cmd"sv,           "man.*.path"sv,
    "uploadpack.packobjectshook"sv, "interactive.difffilter"sv, "hook.*.command"sv};
// Settings whose value is a shell command only when it begins with "!" (otherwise a git command,
// a helper's name or an update mode).
constexpr std::array kBangSettings = {"alias.*"sv, "*.helper"sv, "submodule.*.update"sv};
// Values that switch a setting on or off rather than name a program.
constexpr std::array kSwitchValues = {""sv, "true"sv, "false"sv, "yes"sv, "no"sv, "on"sv, "off"sv, "1"sv, "0"sv};

// git's own options before the subcommand that take the next word as their value.
constexpr std::array kGlobalValueOptions = {"-C"sv,          "-c"sv,           "--git-dir"sv,      "--work-tree"sv,
                                            "--namespace"sv, "--config-env"sv, "--super-prefix"sv, "--attr-source"sv};

// Options anywhere on the line whose value is a program git runs (for a local repository, here).
constexpr std::array kProgramOptions = {"--upload-pack"sv, "--receive-pack"sv, "--exec"sv};
constexpr std::array kFilterOptions = {"--env-filter"sv,    "--tree-filter"sv,   "--index-filter"sv,
                                       "--parent-filter"sv, "--msg-filter"sv,    "--commit-filter"sv,
                                       "--tag-name-filter"sv, "--setup"sv};
constexpr std::array kSendEmailCommands = {"--sendmail-cmd"sv, "--to-cmd"sv, "--cc-cmd"sv};
constexpr std::array kOutputSubcommands = {"diff"sv,       "log"sv,        "show"sv,       "format-patch"sv,
                                           "diff-tree"sv,  "diff-index"sv, "diff-files"sv, "range-diff"sv,
                                           "whatchanged"sv, "archive"sv};

// `text` matches `pattern`, where each "*" stands for one or more characters.
bool setting_matches(std::string_view text, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (std::size_t taken = 1; taken <= text.size(); ++taken)
    if (setting_matches(text.substr(taken), pattern)) return true;
  return false;
}

template <class List>
bool matches_any(std::string_view key, const List& patterns) {
  return std::any_of(std::begin(patterns), std::end(patterns),
                     [&](std::string_view pattern) { return setting_matches(key, pattern); });
}

// The value that `args[i]` gives for the long option `full` (which git also takes shortened to
// `shortest` characters or more): after "=", else the next word, which `i` then passes.
std::optional<std::string_view> long_value(Args args, std::size_t& i, std::string_view full, std::size_t shortest) {
  const std::string_view arg = args[i];
  const std::size_t equals = arg.find('=');
  const std::string_view written = arg.substr(0, equals);
  if (written.size() < std::min(shortest, full.size()) || !full.starts_with(written)) return std::nullopt;
  if (equals != std::string_view::npos) return arg.substr(equals + 1);
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

// The value of a short option: "-x VALUE" or "-xVALUE".
std::optional<std::string_view> short_value(Args args, std::size_t& i, std::string_view option) {
  const std::string_view arg = args[i];
  if (arg == option) return i + 1 < args.size() ? std::optional<std::string_view>(args[++i]) : std::nullopt;
  if (arg.size() > option.size() && arg.starts_with(option) && !arg.starts_with("--")) return arg.substr(option.size());
  return std::nullopt;
}

struct GitWords {
  std::vector<std::string_view> settings; // the "key=value" words of -c
  std::string_view subcommand;
  Args rest;
};

GitWords split_git_words(Args args) {
  GitWords words;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg.front() != '-') {
      words.subcommand = arg;
      words.rest = args.subspan(i + 1);
      return words;
    }
    if (arg == "-c" && i + 1 < args.size()) words.settings.push_back(args[i + 1]);
    i += is_one_of(arg, kGlobalValueOptions) ? 2 : 1;
  }
  return words;
}

void add_setting(std::vector<GitRun>& commands, std::string_view setting) {
  const std::size_t equals = setting.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = setting.substr(0, equals);
  if (auto command = git_setting_command(key, setting.substr(equals + 1)))
    commands.push_back({std::move(*command), is_git_transport_setting(key)});
}

// clone's -c KEY=VALUE and --config KEY=VALUE.
void add_clone_settings(std::vector<GitRun>& commands, Args rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (auto setting = short_value(rest, i, "-c")) add_setting(commands, *setting);
    else if (auto config = long_value(rest, i, "--config", 4)) add_setting(commands, *config);
  }
}

// The command after `bisect run` and `submodule foreach`: one word is a shell text; several are
// a program with its arguments.
void add_words_command(std::vector<GitRun>& commands, Args words) {
  if (words.empty()) return;
  commands.push_back({words.size() == 1 ? words.front() : join_words(words, true)});
}

// The command that the option at `rest[i]` names, if it names one; `i` passes its value word.
std::optional<std::string_view> option_run(std::string_view subcommand, Args rest, std::size_t& i) {
  const std::string_view arg = rest[i];
  for (std::string_view option : kProgramOptions)
    if (auto value = long_value(rest, i, option, 6)) return value;
  if (subcommand == "clone")
    if (auto value = short_value(rest, i, "-u")) return value;
  if (subcommand == "rebase" || subcommand == "difftool") {
    if (auto value = short_value(rest, i, "-x")) return value;
    if (auto value = long_value(rest, i, subcommand == "rebase" ? "--exec"sv : "--extcmd"sv, 5)) return value;
  }
  if (subcommand == "filter-branch")
    for (std::string_view option : kFilterOptions)
      if (auto value = long_value(rest, i, option, option.size())) return value;
  if (subcommand == "send-email")
    for (std::string_view option : kSendEmailCommands)
      if (auto value = long_value(rest, i, option, option.size())) return value;
  // grep -O opens the matching files in the pager it names (only attached: -Opager, --open-…=pager).
  if (subcommand == "grep") {
    if (arg.size() > 2 && arg.starts_with("-O")) return arg.substr(2);
    if (arg.starts_with("--open-files-in-pager=")) return arg.substr(arg.find('=') + 1);
  }
  return std::nullopt;
}

void add_subcommand_runs(std::vector<GitRun>& commands, std::string_view subcommand, Args rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--") break;
    if (!rest[i].starts_with('-')) continue;
    if (auto command = option_run(subcommand, rest, i)) commands.push_back({std::string(*command)});
  }
  if (subcommand == "bisect" && !rest.empty() && rest.front() == "run") add_words_command(commands, rest.subspan(1));
  if (subcommand == "submodule") {
    const auto foreach = std::find(rest.begin(), rest.end(), "foreach");
    if (foreach == rest.end()) return;
    std::size_t at = static_cast<std::size_t>(foreach - rest.begin()) + 1;
    while (at < rest.size() && rest[at].starts_with('-')) ++at; // --recursive, --quiet
    add_words_command(commands, rest.subspan(std::min(at, rest.size())));
  }
  if (subcommand == "clone") add_clone_settings(commands, rest);
}

} // namespace

std::optional<std::string> git_setting_command_impl(std::string_view key, std::string_view value) {
  const std::string lower = ascii_lower(key);
  if (matches_any(lower, kBangSettings)) {
    if (value.starts_with('!')) return std::string(value.substr(1));
    // A credential helper named by its path is a program of its own.
    if (setting_matches(lower, "*.helper") && value.starts_with('/')) return std::string(value);
    return std::nullopt;
  }
  if (lower == "sendemail.smtpserver") return value.starts_with('/') ? std::optional<std::string>(value) : std::nullopt;
  if (!matches_any(lower, kCommandSettings) || is_one_of(ascii_lower(value), kSwitchValues)) return std::nullopt;
  return std::string(value);
}

std::vector<GitRun> git_run_commands_impl(Args args) {
  const GitWords words = split_git_words(args);
  std::vector<GitRun> commands;
  for (std::string_view setting : words.settings) add_setting(commands, setting);
  add_subcommand_runs(commands, words.subcommand, words.rest);
  return commands;
}

std::vector<std::string> git_written_files_impl(Args args) {
  const GitWords words = split_git_words(args);
  std::vector<std::string> files;
  const Args rest = words.rest;
  if (words.subcommand == "bundle") {
    // bundle create FILE …
    if (rest.size() >= 2 && rest[0] == "create") {
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i].starts_with('-')) continue;
        files.push_back(rest[i]);
        break;
      }
    }
    return files;
  }
  if (!is_one_of(words.subcommand, kOutputSubcommands)) return files;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view arg = rest[i];
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    if (auto output = long_value(rest, i, "--output", 8)) {
      files.emplace_back(*output);
    } else if (words.subcommand == "format-patch" || words.subcommand == "archive") {
      if (auto value = short_value(rest, i, "-o")) files.emplace_back(*value);
      else if (auto folder = long_value(rest, i, "--output-directory", 18)) files.emplace_back(*folder);
    }
  }
  return files;
}

} // namespace git_runs_detail

bool is_git_transport_setting(std::string_view key) { return ascii_lower(key) == "core.sshcommand"; }

bool git_setting_matches(std::string_view text, std::string_view pattern) {
  return git_runs_detail::setting_matches(text, pattern);
}

bool is_git_run_setting(std::string_view key) {
  using namespace git_runs_detail;
  return matches_any(key, kCommandSettings) || matches_any(key, kBangSettings) || key == "sendemail.smtpserver";
}

std::optional<std::string> git_setting_command(std::string_view key, std::string_view value) {
  return git_runs_detail::git_setting_command_impl(key, value);
}

std::vector<GitRun> git_run_commands(std::span<const std::string> args) {
  return git_runs_detail::git_run_commands_impl(args);
}

std::vector<std::string> git_written_files(std::span<const std::string> args) {
  return git_runs_detail::git_written_files_impl(args);
}

} // namespace velmo::guard

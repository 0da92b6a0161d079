// The classifier's rules for git (publishing, history, settings, and the options that make git run
// a program) and for curl (sending data, writing files).
#include "agent/guard/classifier_rules.hpp"

#include "agent/guard/git_runs.hpp"
#include "agent/guard/guard_paths.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;
using Args = std::span<const std::string>;

bool is_option(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// ---- git ------------------------------------------------------------------------------------

// git's own options before the subcommand that take the next word as their value. git reads
// -p as --paginate and --config-env with a separate value, so the classifier's general walk
// would take the wrong word for the subcommand ("git -p push" would hide the push).
constexpr std::array kGitValueOptions = {"-C"sv,          "-c"sv,          "--git-dir"sv,     "--work-tree"sv,
                                         "--namespace"sv, "--config-env"sv, "--super-prefix"sv, "--attr-source"sv};

// Options of `git clone` and `git init` whose value is the next word (not a positional argument).
constexpr std::array kCloneValueOptions = {
    "-b"sv,          "--branch"sv,        "-o"sv,          "--origin"sv,      "-u"sv,
    "--upload-pack"sv, "--depth"sv,       "--reference"sv, "--reference-if-able"sv, "--separate-git-dir"sv,
    "-c"sv,          "--config"sv,        "--template"sv,  "-j"sv,            "--jobs"sv,
    "--shallow-since"sv, "--shallow-exclude"sv, "--filter"sv, "--server-option"sv, "--bundle-uri"sv,
    "--ref-format"sv, "--revision"sv};
constexpr std::array kInitValueOptions = {"-b"sv,           "--initial-branch"sv, "--template"sv,
                                          "--separate-git-dir"sv, "--object-format"sv, "--ref-format"sv};

// Settings that bring in other settings, hooks or transports, or name a program, beyond those
// whose value git runs itself (is_git_run_setting); lower case, "*" for a subsection.
constexpr std::array kProgramSettings = {"core.hookspath"sv, "include.path"sv,     "includeif.*.path"sv,
                                         "protocol.allow"sv, "protocol.*.allow"sv, "web.browser"sv,
                                         "man.viewer"sv};

// A "name=value" setting (or a bare name, which git reads as true) whose name runs a program.
// git compares section and key names ignoring case.
bool is_program_setting(std::string_view setting) {
  const std::string key = ascii_lower(setting.substr(0, setting.find('=')));
  return is_git_run_setting(key) ||
         std::any_of(kProgramSettings.begin(), kProgramSettings.end(),
                     [&](std::string_view pattern) { return git_setting_matches(key, pattern); });
}

struct GitCall {
  std::string_view subcommand; // empty when there is none
  Args global;                 // git's own options before it
  Args rest;                   // the words after it
};

GitCall split_git(Args args) {
  std::size_t i = 0;
  while (i < args.size()) {
    if (!is_option(args[i])) return {args[i], args.first(i), args.subspan(i + 1)};
    i += is_one_of(args[i], kGitValueOptions) ? 2 : 1;
  }
  return {{}, args, {}};
}

// A long option that git reads as `full`: the name itself or, as git takes unambiguous
// abbreviations, a start of it of at least `shortest` characters; "=value" may follow.
struct LongOption {
  bool present = false;
  std::optional<std::string_view> value; // after "="
};

LongOption long_option(std::string_view arg, std::string_view full, std::size_t shortest) {
  if (!arg.starts_with("--")) return {};
  std::string_view name = arg.substr(2);
  std::optional<std::string_view> value;
  if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  if (name.size() < std::min(shortest, full.size()) || !full.starts_with(name)) return {};
  return {true, value};
}

// Options anywhere on git's command line whose value is a program that git runs.
constexpr std::array kProgramOptions = {"upload-pack"sv, "receive-pack"sv, "exec"sv};

// "запуск команды из настройки git ({})". The placeholder is what names the program: for a
// setting (-c, --config-env, clone's --config) the "name=value" word as written; for an option
// that names a program (--upload-pack, --receive-pack, --exec, clone's -u, rebase's -x,
// --exec-path=) the option word as written, followed by a blank and its value when that is the
// next word.
GuardFinding program_finding(std::string_view shown) {
  return fmt::format("запуск команды из настройки git ({})", shown);
}

GuardFinding program_finding(std::string_view option, Args args, std::size_t at) {
  if (at + 1 >= args.size()) return program_finding(option);
  return program_finding(fmt::format("{} {}", option, args[at + 1]));
}

std::optional<GuardFinding> global_program_option(Args global) {
  constexpr std::string_view config_env = "--config-env=", exec_path = "--exec-path=";
  for (std::size_t i = 0; i < global.size(); ++i) {
    const std::string_view arg = global[i];
    if ((arg == "-c" || arg == "--config-env") && i + 1 < global.size()) {
      if (is_program_setting(global[i + 1])) return program_finding(global[i + 1]);
      ++i;
      continue;
    }
    if (arg.starts_with(config_env) && is_program_setting(arg.substr(config_env.size())))
      return program_finding(arg.substr(config_env.size()));
    if (arg.starts_with(exec_path) && arg.size() > exec_path.size()) return program_finding(arg);
  }
  return std::nullopt;
}

// A short option of `git clone` or `git rebase` that names a program: "-u cmd" or "-ucmd".
std::optional<GuardFinding> short_program_option(Args args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == option) return program_finding(arg, args, i);
    if (arg.size() > 2 && arg.starts_with(option)) return program_finding(arg);
  }
  return std::nullopt;
}

std::optional<GuardFinding> clone_setting(Args rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view arg = rest[i];
    std::optional<std::string_view> setting;
    if (arg == "-c" && i + 1 < rest.size()) setting = rest[i + 1];
    if (arg.size() > 2 && arg.starts_with("-c") && !arg.starts_with("--")) setting = arg.substr(2);
    if (const LongOption config = long_option(arg, "config", 4); config.present)
      setting = config.value ? config.value : (i + 1 < rest.size() ? std::optional<std::string_view>(rest[i + 1])
                                                                   : std::nullopt);
    if (setting && is_program_setting(*setting)) return program_finding(*setting);
  }
  return std::nullopt;
}

// Options and settings that make git run a program of the caller's choosing, whatever the
// subcommand does besides: they are reported before it.
std::optional<GuardFinding> git_program_option(const GitCall& git, Args args) {
  if (auto found = global_program_option(git.global)) return found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (std::string_view full : kProgramOptions) {
      const LongOption option = long_option(arg, full, 4);
      if (!option.present) continue;
      return option.value ? program_finding(arg) : program_finding(arg, args, i);
    }
  }
  if (git.subcommand == "clone") {
    if (auto found = clone_setting(git.rest)) return found;
    return short_program_option(git.rest, "-u");
  }
  if (git.subcommand == "rebase") return short_program_option(git.rest, "-x");
  return std::nullopt;
}

// The positional arguments of a subcommand whose options in `value_options` take the next word.
template <std::size_t N>
std::vector<std::string_view> positional_after(Args rest, const std::array<std::string_view, N>& value_options) {
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view arg = rest[i];
    if (arg == "--") {
      positional.insert(positional.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
      break;
    }
    if (!is_option(arg)) {
      positional.push_back(arg);
    } else if (is_one_of(arg, value_options)) {
      ++i;
    }
  }
  return positional;
}

std::optional<GuardFinding> outside_target(const ShellState& state, const std::vector<std::string_view>& positional,
                                           std::size_t index) {
  if (positional.size() <= index || !is_outside_write_target(state, positional[index])) return std::nullopt;
  return fmt::format("запись за пределами папки проекта ({})", positional[index]);
}

constexpr std::array kHistorySubcommands = {"am"sv,        "rm"sv,          "gc"sv,           "pull"sv,
                                            "reset"sv,     "clean"sv,       "merge"sv,        "prune"sv,
                                            "rebase"sv,    "revert"sv,      "replace"sv,      "update-ref"sv,
                                            "cherry-pick"sv, "filter-repo"sv, "symbolic-ref"sv, "filter-branch"sv};
constexpr std::array kBranchChanges = {"-d"sv, "-D"sv, "--delete"sv, "-m"sv, "-M"sv, "--move"sv, "-f"sv,
                                       "--force"sv, "-c"sv, "-C"sv, "--copy"sv, "-u"sv, "--set-upstream-to"sv,
                                       "--unset-upstream"sv};
constexpr std::array kTagChanges = {"-d"sv, "--delete"sv, "-f"sv, "--force"sv};
constexpr std::array kRemoteChanges = {"rm"sv,     "add"sv,     "prune"sv,    "remove"sv,
                                       "rename"sv, "set-url"sv, "set-head"sv, "set-branches"sv};
constexpr std::array kConfigChanges = {"--unset"sv,          "--unset-all"sv,       "--add"sv,  "--replace-all"sv,
                                       "--remove-section"sv, "--rename-section"sv, "--edit"sv, "-e"sv};
constexpr std::array kWorktreeChanges = {"add"sv, "move"sv, "lock"sv, "prune"sv, "remove"sv, "unlock"sv, "repair"sv};
constexpr std::array kSubmoduleChanges = {"add"sv,    "sync"sv,    "update"sv,    "deinit"sv,
                                          "foreach"sv, "set-url"sv, "set-branch"sv};
constexpr std::array kLfsChanges = {"push"sv, "prune"sv, "migrate"sv, "install"sv, "uninstall"sv};

bool is_history_change(std::string_view subcommand, Args rest, std::string_view action) {
  if (is_one_of(subcommand, kHistorySubcommands)) return true;
  if (subcommand == "switch") return !has_any_of(rest, {"-c", "--create"});
  if (subcommand == "checkout") return !has_any_of(rest, {"-b"}) || has_any_of(rest, {"--"});
  if (subcommand == "restore")
    return !has_any_of(rest, {"--staged", "-S"}) || has_any_of(rest, {"--worktree", "-W"});
  if (subcommand == "reflog") return action == "expire" || action == "delete";
  return false;
}

std::optional<GuardFinding> subcommand_finding(std::string_view subcommand, Args rest, const ShellState& state) {
  std::vector<std::string_view> positional;
  for (const std::string& arg : rest)
    if (!is_option(arg)) positional.push_back(arg);
  const std::string_view action = positional.empty() ? ""sv : positional.front();

  if (subcommand == "push") return "отправка в git (push)";
  if (subcommand == "commit") return "коммит в git";
  if (subcommand == "send-email" || subcommand == "request-pull") return fmt::format("отправка из git ({})", subcommand);
  if (subcommand.size() >= 10 && subcommand.starts_with("credential")) return "учётные данные git";
  if (is_history_change(subcommand, rest, action))
    return fmt::format("git {}: меняет историю или файлы рабочей копии", subcommand);
  if (subcommand == "stash" && action != "list" && action != "show") return "git stash: прячет изменения рабочей копии";
  if (subcommand == "branch" && has_any_of(rest, kBranchChanges))
    return "git branch: удаляет, переименовывает или переставляет ветку";
  if (subcommand == "tag" && has_any_of(rest, kTagChanges)) return "git tag: удаляет или переставляет метку";
  if (subcommand == "remote" && is_one_of(action, kRemoteChanges)) return "git remote: меняет адреса репозитория";
  if (subcommand == "config" && (positional.size() >= 2 || has_any_of(rest, kConfigChanges)))
    return "git config: меняет настройки";
  if (subcommand == "worktree" && is_one_of(action, kWorktreeChanges)) return "git worktree: меняет рабочие копии";
  if (subcommand == "submodule" && is_one_of(action, kSubmoduleChanges)) return "git submodule: меняет подмодули";
  if (subcommand == "lfs" && is_one_of(action, kLfsChanges)) return fmt::format("git lfs {}", action);
  // The folder a new repository goes to; the values of options are not folders.
  if (subcommand == "init") return outside_target(state, positional_after(rest, kInitValueOptions), 0);
  if (subcommand == "clone") return outside_target(state, positional_after(rest, kCloneValueOptions), 1);
  return std::nullopt;
}

std::optional<GuardFinding> git_rule(const ProgramCall& call) {
  const GitCall git = split_git(call.args);
  if (auto found = git_program_option(git, call.args)) return found;
  return subcommand_finding(git.subcommand, git.rest, call.state);
}

// ---- curl -----------------------------------------------------------------------------------

constexpr std::array kCurlValueOptions = {
    "data"sv,   "data-ascii"sv, "data-binary"sv, "data-raw"sv, "data-urlencode"sv, "form"sv,   "form-string"sv,
    "upload-file"sv, "json"sv,  "request"sv,     "output"sv,   "output-dir"sv,     "header"sv, "user-agent"sv,
    "user"sv,   "cookie"sv,     "cookie-jar"sv,  "referer"sv,  "max-time"sv,       "connect-timeout"sv,
    "retry"sv,  "write-out"sv,  "proxy"sv,       "cacert"sv,   "cert"sv,           "key"sv,    "config"sv,
    "range"sv,  "resolve"sv,    "url"sv};
constexpr std::array kCurlSendOptions = {"form"sv,        "json"sv,      "form-string"sv,
                                         "upload-file"sv, "mail-rcpt"sv, "mail-from"sv};
constexpr std::string_view kCurlValueLetters = "ACDEHKPQUYbcemrtuwxyz";
constexpr std::string_view kCurlSendLetters = "FTd";

bool sends_with_method(std::string_view method) {
  const std::string upper = ascii_upper(method);
  return upper != "OPTIONS" && upper != "HEAD" && upper != "GET";
}

struct CurlReading {
  bool sends = false;
  std::vector<std::string_view> outputs;
};

// Reads one "--name[=value]" option; `next` is moved past a value word it takes.
void read_curl_long_option(Args args, std::size_t& next, CurlReading& reading) {
  std::string_view name = std::string_view(args[next]).substr(2);
  std::optional<std::string_view> value;
  if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  } else if (is_one_of(name, kCurlValueOptions) && next + 1 < args.size()) {
    value = args[++next];
  }
  if (name.starts_with("data") || is_one_of(name, kCurlSendOptions)) reading.sends = true;
  if (name == "request" && (!value || sends_with_method(*value))) reading.sends = true;
  if ((name == "output" || name == "output-dir") && value) reading.outputs.push_back(*value);
}

// Reads one cluster of letters such as -sSLo; `next` is moved past a value word it takes.
void read_curl_short_options(Args args, std::size_t& next, CurlReading& reading) {
  const std::string_view cluster = std::string_view(args[next]).substr(1);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const char letter = cluster[i];
    const bool takes_value = kCurlValueLetters.find(letter) != std::string_view::npos ||
                             kCurlSendLetters.find(letter) != std::string_view::npos || letter == 'X' ||
                             letter == 'o';
    if (!takes_value) continue;
    std::string_view value = cluster.substr(i + 1);
    if (value.empty() && next + 1 < args.size()) value = args[++next];
    if (kCurlSendLetters.find(letter) != std::string_view::npos) reading.sends = true;
    if (letter == 'X' && sends_with_method(value)) reading.sends = true;
    if (letter == 'o') reading.outputs.push_back(value);
    return;
  }
}

std::optional<GuardFinding> curl_rule(const ProgramCall& call) {
  const Args args = call.args;
  CurlReading reading;
  for (std::size_t next = 0; next < args.size(); ++next) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg.front() != '-') continue;
    if (arg.starts_with("--"))
      read_curl_long_option(args, next, reading);
    else
      read_curl_short_options(args, next, reading);
  }
  if (reading.sends) return "отправка данных по сети";
  for (std::string_view output : reading.outputs)
    if (is_outside_write_target(call.state, output)) return fmt::format("запись за пределами папки проекта ({})", output);
  return std::nullopt;
}

constexpr std::array kGitCurlRows = {ClassifierRow{"git", git_rule}, ClassifierRow{"curl", curl_rule}};

} // namespace

std::span<const ClassifierRow> git_curl_rule_rows() { return kGitCurlRows; }

bool is_git_program_setting(std::string_view setting) { return is_program_setting(setting); }

} // namespace velmo::guard

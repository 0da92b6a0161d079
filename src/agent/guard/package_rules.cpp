// Rules for package managers and developer tools: installing, removing and publishing packages
// and programs, package manager settings, and changes on GitHub and GitLab through their clients.
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Node package managers.

constexpr std::array kNodeInstallSubcommands = {
    "r"sv,      "i"sv,      "in"sv,     "ci"sv,      "rm"sv,      "un"sv,      "ln"sv,       "up"sv,
    "ins"sv,    "add"sv,    "ddp"sv,    "link"sv,    "prune"sv,   "remove"sv,  "unlink"sv,   "update"sv,
    "dedupe"sv, "import"sv, "global"sv, "install"sv, "isntall"sv, "upgrade"sv, "uninstall"sv};

// The subcommand alone decides, so npm owner ls and npm token list are reported just as npm
// publish is.
constexpr std::array kNodePublishSubcommands = {"owner"sv,   "token"sv,   "login"sv,    "access"sv,    "logout"sv,
                                                "publish"sv, "adduser"sv, "dist-tag"sv, "unpublish"sv, "deprecate"sv};

// Compared with the word after config. Other actions, such as get and list, give no finding.
constexpr std::array kNodeConfigChanges = {"set"sv, "rm"sv, "edit"sv, "delete"sv};

// Shared by npm set and npm config set, so that both spellings give the same text.
GuardFinding package_config_finding(std::string_view name) {
  return "настройки пакетного менеджера (" + std::string(name) + " config)";
}

// bun runs program text given with -e the way node does.
std::optional<GuardFinding> bun_eval_rule(const ProgramCall& c) {
  // node_package_rule calls this for the other Node managers too, so the name is tested here. Two
  // arguments are the minimum because the program text is read from args[1].
  if (c.name != "bun" || c.args.size() < 2) return std::nullopt;
  if (c.args[0] != "-e" && c.args[0] != "--eval") return std::nullopt;
  return check_inline_code(c.state, c.args[1]);
}

// Package runners fetch a package and run it. npx and npm exec run a local program unless told to
// fetch one (npx tsc); the others fetch whatever is not there.
// The runner's own options end at the program it runs: npx tsc -p tsconfig.json is tsc's -p.
bool fetches_package(std::span<const std::string> args) {
  // Reads only the leading options. In npx --registry URL -y cowsay the registry's value is
  // skipped and -y gives true; in npx tsc -p x the scan ends at tsc with false.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The empty test has to come before front(), which is undefined on an empty string. An empty
    // word ends the options as a program name does.
    if (arg == "--" || arg.empty() || arg.front() != '-') return false;
    if (is_one_of(arg, {"-y"sv, "--yes"sv, "-p"sv, "--package"sv}) || arg.starts_with("--package=")) return true;
    // These options take their value as the next word. Without the skip that value would pass for
    // the program and end the scan before a later -y. A form such as --cache=DIR is one word and
    // needs no skip.
    if (is_one_of(arg, {"-c"sv, "--call"sv, "-w"sv, "--workspace"sv, "--registry"sv, "--cache"sv, "--userconfig"sv,
                        "--loglevel"sv, "--prefix"sv}))
      ++i;
  }
  // Reached when there are no arguments or only options that ask for no fetch, as in npx
  // --version.
  return false;
}

// A plain npx tsc gives no finding here: only an explicit request to fetch counts as an
// installation.
std::optional<GuardFinding> npx_rule(const ProgramCall& c) {
  if (fetches_package(c.args)) return "установка пакетов (" + std::string(c.name) + ")";
  return std::nullopt;
}

// Unlike npx_rule this needs no fetch option: one positional word is enough for a finding, and a
// call without one gives none.
std::optional<GuardFinding> package_runner_rule(const ProgramCall& c) {
  if (c.positional.empty()) return std::nullopt;
  return "установка пакетов (" + std::string(c.name) + ")";
}

// Finds the subcommands that run a package. npm exec and npm x count only with a fetch option,
// while dlx of pnpm and yarn and bun x count as they stand.
std::optional<GuardFinding> node_package_runner(const ProgramCall& c) {
  const std::string_view s = c.subcommand;
  // The fetch option may stand on either side of the subcommand. For npm -y exec cowsay, args
  // holds three words and rest one, so first(3 - 1 - 1) is just -y. The test of s must stay ahead
  // of the subtraction: without a subcommand to account for the extra word, the unsigned result
  // could wrap around.
  const bool runs = (c.name == "npm" && (s == "exec" || s == "x") &&
                     (fetches_package(c.rest) || fetches_package(c.args.first(c.args.size() - c.rest.size() - 1)))) ||
                    ((c.name == "pnpm" || c.name == "yarn") && s == "dlx") || (c.name == "bun" && s == "x");
  if (runs) return "установка пакетов (" + join_words({c.name, s}) + ")";
  return std::nullopt;
}

// The first test that claims the subcommand decides, so the order matters: runners, then the fixed
// lists, then subcommands judged by a further word, and last the package's scripts. An npm exec
// without a fetch option is not claimed by the runner test and goes on to the later ones.
std::optional<GuardFinding> node_package_rule(const ProgramCall& c) {
  if (auto finding = node_package_runner(c)) return finding;
  const std::string_view s = c.subcommand;
  if (s.empty()) {
    // A bare yarn installs the dependencies.
    if (c.name == "yarn" && c.positional.empty()) return "установка пакетов (yarn)";
    // Tried here and again at the end, so that bun -e is checked whether or not the call was found
    // to have a subcommand.
    return bun_eval_rule(c);
  }
  if (is_one_of(s, kNodeInstallSubcommands)) return "установка пакетов (" + join_words({c.name, s}) + ")";
  if (is_one_of(s, kNodePublishSubcommands)) return "публикация и учётная запись (" + join_words({c.name, s}) + ")";
  // npm set is a short form of npm config set, so it needs no action to count as a change.
  if (s == "set") return package_config_finding(c.name);
  if (s == "config") {
    // Both outcomes return, so npm config get never reaches the script check below.
    if (is_one_of(c.action, kNodeConfigChanges)) return package_config_finding(c.name);
    return std::nullopt;
  }
  if (s == "audit") {
    // A plain audit only reports; with fix it also changes the installed packages.
    if (has_any_of(c.rest, {"fix"})) return "установка пакетов (" + std::string(c.name) + " audit fix)";
    return std::nullopt;
  }
  if (s == "version") {
    // Without an action, npm version only prints versions. With one, such as npm version patch, it
    // is a change.
    if (!c.action.empty()) return std::string(c.name) + " version: меняет версию, делает коммит и метку git";
    return std::nullopt;
  }
  // Only subcommands that no test above has claimed get here, so a name from the fixed lists is
  // never looked up as a script.
  if (auto finding = package_script_finding(c.name, s, c.action)) return finding;
  return bun_eval_rule(c);
}

// Only these two subcommands count here; go build or go test gives no finding.
std::optional<GuardFinding> go_rule(const ProgramCall& c) {
  if (c.subcommand == "get" || c.subcommand == "install")
    return "установка пакетов (go " + std::string(c.subcommand) + ")";
  return std::nullopt;
}

// GitHub and GitLab clients.

constexpr std::array kHostingGroups = {"pr"sv,      "mr"sv,        "issue"sv,    "release"sv, "repo"sv,  "workflow"sv,
                                       "run"sv,     "secret"sv,    "variable"sv, "gist"sv,    "label"sv, "ssh-key"sv,
                                       "gpg-key"sv, "codespace"sv, "project"sv,  "ruleset"sv, "cache"sv, "extension"sv,
                                       "auth"sv,    "ci"sv,        "org"sv};

// The list names what reads, so an action missing from it counts as a change. The empty entry
// stands for a group without an action, as in gh pr.
constexpr std::array kHostingReadActions = {"view"sv,  "list"sv,     "ls"sv,    "status"sv, "diff"sv, "checks"sv,
                                            "watch"sv, "download"sv, "clone"sv, "browse"sv, ""sv};

// Options that give the request fields or a body. With fields and no method named, gh sends POST
// instead of GET.
constexpr std::array kApiDataOptions = {"-f"sv, "-F"sv, "--field"sv, "--raw-field"sv, "--input"sv};

// The method is compared in lower case, so -X get and -X GET are the same. GET does not end the
// check: a data option still makes the call a change.
bool api_call_changes(std::span<const std::string> args) {
  // HEAD counts as a change too: only GET is known to read.
  if (const auto method = option_value(args, {"-X", "--method"}); method && ascii_lower(*method) != "get") return true;
  return has_any_of(args, kApiDataOptions);
}

// An api call is judged by its options, the other groups by their action. A subcommand outside the
// known groups gives no finding.
std::optional<GuardFinding> hosting_client_rule(const ProgramCall& c) {
  if (c.subcommand == "api") {
    if (api_call_changes(c.args)) return std::string(c.name) + " api: изменение через API";
    return std::nullopt;
  }
  if (!is_one_of(c.subcommand, kHostingGroups) || is_one_of(c.action, kHostingReadActions)) return std::nullopt;
  // The rule table sends only gh and glab here, so a name other than gh means GitLab.
  const std::string_view host = c.name == "gh" ? "GitHub"sv : "GitLab"sv;
  return std::string(host) + ": " + join_words({c.name, c.subcommand, c.action});
}

// pacman and its helpers: -S installs (a search with -Ss included), -R removes, -U installs a file.
std::optional<GuardFinding> pacman_rule(const ProgramCall& c) {
  // Prefixes are matched because further letters may follow the operation: -Syu and -Rns count,
  // while -Qi does not.
  const bool changes = std::any_of(c.args.begin(), c.args.end(), [](const std::string& arg) {
    return arg.size() >= 2 && (arg.starts_with("-S") || arg.starts_with("-R") || arg.starts_with("-U"));
  });
  if (changes) return "установка программ (" + std::string(c.name) + ")";
  return std::nullopt;
}

// The other package managers and version managers.

constexpr std::array kInstallVerbs = {"install"sv, "uninstall"sv, "remove"sv,    "rm"sv,     "add"sv,     "update"sv,
                                      "upgrade"sv, "reinstall"sv, "sync"sv,      "create"sv, "require"sv, "publish"sv,
                                      "push"sv,    "yank"sv,      "upload"sv,    "link"sv,   "unlink"sv,  "default"sv,
                                      "global"sv,  "purge"sv,     "autoremove"sv};

// Tools whose verb may follow a first word (uv pip install, conda env create, dotnet tool install).
constexpr std::array kVerbInActionTools = {"uv"sv,    "nix"sv,   "dart"sv,   "asdf"sv,   "mise"sv,    "pipx"sv,
                                           "conda"sv, "mamba"sv, "rustup"sv, "dotnet"sv, "flutter"sv, "micromamba"sv};

// These install programs for the whole system; the others install packages.
constexpr std::array kSystemPackageManagers = {"apt"sv,     "apt-get"sv, "aptitude"sv, "yum"sv,    "dnf"sv,
                                               "apk"sv,     "mas"sv,     "brew"sv,     "port"sv,   "snap"sv,
                                               "flatpak"sv, "choco"sv,   "scoop"sv,    "zypper"sv, "winget"sv};

// Verbs that count only for the named tool: refresh is a change for snap but gives no finding for
// pip. They are kept out of kInstallVerbs because that list applies to each tool that reaches
// check_package_manager.
bool is_extra_install_verb(std::string_view name, std::string_view verb) {
  if (name == "apt" || name == "apt-get" || name == "aptitude") return verb == "dist-upgrade" || verb == "full-upgrade";
  if (name == "brew") {
    return is_one_of(verb, std::array{"services"sv, "tap"sv, "untap"sv, "cleanup"sv, "pin"sv, "unpin"sv, "edit"sv});
  }
  if (name == "snap" || name == "flatpak") return verb == "refresh";
  if (name == "cargo") return verb == "login";
  return false;
}

std::optional<GuardFinding> check_package_manager(std::string_view name, std::string_view subcommand,
                                                  std::string_view action) {
  const bool verb_is_subcommand = is_one_of(subcommand, kInstallVerbs) || is_extra_install_verb(name, subcommand);
  // For uv pip install the subcommand is pip and the verb is the action. The tool list limits this
  // second look: pip show install is no installation, although its action is a listed verb.
  const bool verb_in_action = is_one_of(name, kVerbInActionTools) && is_one_of(action, kInstallVerbs);
  if (!verb_is_subcommand && !verb_in_action) return std::nullopt;
  // Chooses only the wording of the finding; a tool missing from the system list is still
  // reported, as one that installs packages.
  const std::string_view what = is_one_of(name, kSystemPackageManagers) ? "программ"sv : "пакетов"sv;
  // The action is named only when it holds the verb. pip install requests gives "pip install",
  // without the package, and conda env create gives all three words.
  const std::string words = verb_is_subcommand ? join_words({name, subcommand}) : join_words({name, subcommand, action});
  return "установка " + std::string(what) + " (" + words + ")";
}

// run is not among the install verbs, so these two forms need a test of their own before the
// general check.
std::optional<GuardFinding> package_manager_rule(const ProgramCall& c) {
  // pipx run and uv tool run (what uvx stands for) fetch a package and run it.
  if ((c.name == "pipx" && c.subcommand == "run") || (c.name == "uv" && c.subcommand == "tool" && c.action == "run"))
    return "установка пакетов (" + (c.name == "uv" ? "uv tool run"s : "pipx run"s) + ")";
  return check_package_manager(c.name, c.subcommand, c.action);
}

// A rule applies only to the names listed here. A new tool needs a row, and also a place in
// kVerbInActionTools if its verb can come second, or in kSystemPackageManagers if it installs
// programs; an entry in those lists without a row has no effect.
constexpr ClassifierRow kPackageRows[] = {
    {"npm", node_package_rule},
    {"bun", node_package_rule},
    {"pnpm", node_package_rule},
    {"yarn", node_package_rule},
    {"cnpm", node_package_rule},
    {"npx", npx_rule},
    {"bunx", package_runner_rule},
    {"uvx", package_runner_rule},
    {"go", go_rule},
    {"gh", hosting_client_rule},
    {"glab", hosting_client_rule},
    {"pacman", pacman_rule},
    {"paru", pacman_rule},
    {"yay", pacman_rule},
    {"uv", package_manager_rule},
    {"pip", package_manager_rule},
    {"pip3", package_manager_rule},
    {"pipx", package_manager_rule},
    {"pdm", package_manager_rule},
    {"pipenv", package_manager_rule},
    {"poetry", package_manager_rule},
    {"conda", package_manager_rule},
    {"mamba", package_manager_rule},
    {"micromamba", package_manager_rule},
    {"nix", package_manager_rule},
    {"nix-env", package_manager_rule},
    {"pod", package_manager_rule},
    {"nvm", package_manager_rule},
    {"fnm", package_manager_rule},
    {"volta", package_manager_rule},
    {"sdk", package_manager_rule},
    {"apt", package_manager_rule},
    {"apt-get", package_manager_rule},
    {"aptitude", package_manager_rule},
    {"yum", package_manager_rule},
    {"dnf", package_manager_rule},
    {"zypper", package_manager_rule},
    {"apk", package_manager_rule},
    {"mas", package_manager_rule},
    {"brew", package_manager_rule},
    {"port", package_manager_rule},
    {"snap", package_manager_rule},
    {"flatpak", package_manager_rule},
    {"choco", package_manager_rule},
    {"scoop", package_manager_rule},
    {"winget", package_manager_rule},
    {"opam", package_manager_rule},
    {"asdf", package_manager_rule},
    {"mise", package_manager_rule},
    {"dart", package_manager_rule},
    {"flutter", package_manager_rule},
    {"cpanm", package_manager_rule},
    {"nuget", package_manager_rule},
    {"dotnet", package_manager_rule},
    {"cargo", package_manager_rule},
    {"rustup", package_manager_rule},
    {"pyenv", package_manager_rule},
    {"rbenv", package_manager_rule},
    {"gem", package_manager_rule},
    {"bundle", package_manager_rule},
    {"bundler", package_manager_rule},
    {"carthage", package_manager_rule},
    {"corepack", package_manager_rule},
    {"composer", package_manager_rule},
};

} // namespace

// The span refers to a constant array of static duration, so it stays valid after the call.
std::span<const ClassifierRow> package_rule_rows() { return kPackageRows; }

} // namespace velmo::guard

// Rules for programs that act on the machine rather than on the project: administrator rights,
// processes and power, services and scheduled jobs, macOS settings, keys, disks, users, network
// settings and the Windows registry. Many have read-only forms (listing, status) that pass.
#include "agent/guard/classifier_rules.hpp"

#include "agent/guard/program_rules.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

GuardFinding with_name(std::string_view text_before, std::string_view value) {
  return std::string(text_before) + std::string(value) + ")";
}

// Administrator rights. The command that follows is examined by the program rules
// (admin_wrapped_command), so this rule only names the wrapper.
std::optional<GuardFinding> admin_rule(const ProgramCall&) { return "права администратора (sudo)"; }

// Processes and power.

std::optional<GuardFinding> kill_rule(const ProgramCall& c) {
  // -0 only tests that the process exists; -l lists the signals.
  if (has_any_of(c.args, std::array{"-0"sv, "-l"sv})) return std::nullopt;
  return "управление системой (kill)";
}

std::optional<GuardFinding> system_control_rule(const ProgramCall& c) {
  return with_name("управление системой (", c.name);
}

std::optional<GuardFinding> crontab_rule(const ProgramCall& c) {
  if (c.args.size() == 1 && c.args[0] == "-l") return std::nullopt;
  return "управление системой (crontab)";
}

// macOS settings and services.

std::optional<GuardFinding> defaults_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, std::array{"write"sv, "delete"sv, "import"sv, "rename"sv}))
    return with_name("управление системой (defaults ", c.subcommand);
  return std::nullopt;
}

constexpr std::array kLaunchctlReadSubcommands = {
    ""sv, "list"sv, "print"sv, "blame"sv, "version"sv, "print-disabled"sv, "getenv"sv, "hostinfo"sv, "managerpid"sv};

std::optional<GuardFinding> launchctl_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, kLaunchctlReadSubcommands)) return std::nullopt;
  return with_name("управление системой (launchctl ", c.subcommand);
}

std::optional<GuardFinding> security_rule(const ProgramCall&) { return "связка ключей macOS (security)"; }

std::optional<GuardFinding> pmset_rule(const ProgramCall& c) {
  if (has_any_of(c.args, std::array{"-g"sv})) return std::nullopt;
  return "управление системой (pmset)";
}

std::optional<GuardFinding> scutil_rule(const ProgramCall& c) {
  if (has_any_of(c.args, std::array{"--get"sv, "--dns"sv, "--nwi"sv, "--proxy"sv, "-r"sv})) return std::nullopt;
  if (has_any_of(c.args, std::array{"--nc"sv}) &&
      has_any_of(c.positional, std::array{"status"sv, "list"sv, "show"sv}))
    return std::nullopt;
  return "управление системой (scutil)";
}

std::optional<GuardFinding> status_only_rule(const ProgramCall& c) {
  if (has_any_of(c.args, std::array{"status"sv, "--status"sv, "--assess"sv, "-a"sv})) return std::nullopt;
  return with_name("управление системой (", c.name);
}

constexpr std::array kTmutilReadSubcommands = {""sv,
                                               "status"sv,
                                               "version"sv,
                                               "isexcluded"sv,
                                               "listbackups"sv,
                                               "latestbackup"sv,
                                               "destinationinfo"sv,
                                               "machinedirectory"sv};

std::optional<GuardFinding> tmutil_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, kTmutilReadSubcommands)) return std::nullopt;
  return with_name("управление системой (tmutil ", c.subcommand);
}

std::optional<GuardFinding> osascript_rule(const ProgramCall&) { return "управление системой (osascript)"; }

std::optional<GuardFinding> softwareupdate_rule(const ProgramCall& c) {
  if (has_any_of(c.args, std::array{"-i"sv, "--install"sv, "-a"sv, "--all"sv, "-r"sv, "--restart"sv}))
    return "установка программ (softwareupdate)";
  return std::nullopt;
}

// Services on other systems.

std::optional<GuardFinding> service_rule(const ProgramCall& c) {
  if (has_any_of(c.positional, std::array{"status"sv}) || has_any_of(c.args, std::array{"--status-all"sv}))
    return std::nullopt;
  return "управление системой (service)";
}

constexpr std::array kSystemctlReadSubcommands = {""sv,
                                                  "status"sv,
                                                  "is-active"sv,
                                                  "is-enabled"sv,
                                                  "is-failed"sv,
                                                  "list-units"sv,
                                                  "list-unit-files"sv,
                                                  "list-timers"sv,
                                                  "list-sockets"sv,
                                                  "show"sv,
                                                  "cat"sv,
                                                  "help"sv,
                                                  "--version"sv,
                                                  "get-default"sv};

std::optional<GuardFinding> systemctl_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, kSystemctlReadSubcommands)) return std::nullopt;
  return with_name("управление системой (systemctl ", c.subcommand);
}

// Keys.

constexpr std::array kGpgReadOptions = {"-k"sv,          "-K"sv,          "--verify"sv,      "--version"sv,
                                        "--list-keys"sv, "--list-sigs"sv, "--fingerprint"sv, "--list-secret-keys"sv};

std::optional<GuardFinding> gpg_rule(const ProgramCall& c) {
  // Only the options are looked at: a bare file name is a read.
  const bool reads = std::all_of(c.args.begin(), c.args.end(), [](const std::string& arg) {
    return !arg.starts_with("-") || is_one_of(arg, kGpgReadOptions);
  });
  if (reads) return std::nullopt;
  return "ключи GPG";
}

std::optional<GuardFinding> ssh_add_rule(const ProgramCall&) { return "ключи SSH (ssh-add)"; }

std::optional<GuardFinding> ssh_keygen_rule(const ProgramCall& c) {
  if (has_any_of(c.args, std::array{"-l"sv, "-L"sv, "-F"sv})) return std::nullopt;
  return "ключи SSH (ssh-keygen)";
}

// Disks.

std::optional<GuardFinding> disk_rule(const ProgramCall& c) { return with_name("работа с дисками (", c.name); }

std::optional<GuardFinding> diskutil_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, std::array{""sv, "list"sv, "info"sv, "activity"sv})) return std::nullopt;
  if (c.subcommand == "apfs" && c.action == "list") return std::nullopt;
  return with_name("работа с дисками (diskutil ", c.subcommand);
}

std::optional<GuardFinding> hdiutil_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, std::array{""sv, "info"sv, "verify"sv, "imageinfo"sv})) return std::nullopt;
  return with_name("работа с дисками (hdiutil ", c.subcommand);
}

std::optional<GuardFinding> mount_rule(const ProgramCall& c) {
  if (c.args.empty()) return std::nullopt; // lists the mounts
  return "работа с дисками (mount)";
}

// Users.

std::optional<GuardFinding> users_rule(const ProgramCall& c) {
  return with_name("управление пользователями (", c.name);
}

// Network settings.

std::optional<GuardFinding> firewall_rule(const ProgramCall& c) { return with_name("настройки сети (", c.name); }

std::optional<GuardFinding> ifconfig_rule(const ProgramCall& c) {
  // An interface alone shows it; an interface and a setting change it.
  if (c.positional.size() >= 2) return "настройки сети (ifconfig)";
  return std::nullopt;
}

std::optional<GuardFinding> ip_route_rule(const ProgramCall& c) {
  if (has_any_of(c.positional, std::array{"set"sv, "add"sv, "del"sv, "flush"sv, "delete"sv, "change"sv, "replace"sv}))
    return with_name("настройки сети (", c.name);
  return std::nullopt;
}

constexpr std::array kNetworksetupReadPrefixes = {"-get"sv, "-list"sv, "-print"sv, "-is"sv, "-show"sv};

std::optional<GuardFinding> networksetup_rule(const ProgramCall& c) {
  const bool reads = std::all_of(c.args.begin(), c.args.end(), [](const std::string& arg) {
    if (!arg.starts_with("-")) return true;
    return std::any_of(kNetworksetupReadPrefixes.begin(), kNetworksetupReadPrefixes.end(),
                       [&](std::string_view prefix) { return arg.starts_with(prefix); });
  });
  if (reads) return std::nullopt;
  return "настройки сети (networksetup)";
}

// Windows services, tasks and registry.

constexpr std::array kWindowsServiceChanges = {"/run"sv,   "/end"sv,   "stop"sv,    "start"sv,   "config"sv,
                                               "delete"sv, "create"sv, "/create"sv, "/delete"sv, "/change"sv};

std::optional<GuardFinding> windows_service_rule(const ProgramCall& c) {
  const bool changes = std::any_of(c.args.begin(), c.args.end(), [](const std::string& arg) {
    return is_one_of(ascii_lower(arg), kWindowsServiceChanges);
  });
  if (changes) return with_name("управление системой (", c.name);
  return std::nullopt;
}

std::optional<GuardFinding> reg_rule(const ProgramCall& c) {
  const std::string subcommand = ascii_lower(c.subcommand);
  if (is_one_of(subcommand, std::array{"add"sv, "copy"sv, "load"sv, "delete"sv, "import"sv, "unload"sv, "restore"sv}))
    return "реестр Windows (reg)";
  return std::nullopt;
}

constexpr ClassifierRow kSystemRows[] = {
    {"sudo", admin_rule},
    {"sudoedit", admin_rule},
    {"doas", admin_rule},
    {"su", admin_rule},
    {"pkexec", admin_rule},
    {"runas", admin_rule},
    {"kill", kill_rule},
    {"killall", system_control_rule},
    {"pkill", system_control_rule},
    {"halt", system_control_rule},
    {"reboot", system_control_rule},
    {"shutdown", system_control_rule},
    {"poweroff", system_control_rule},
    {"taskkill", system_control_rule},
    {"setx", system_control_rule},
    {"stop-process", system_control_rule},
    {"set-executionpolicy", system_control_rule},
    {"crontab", crontab_rule},
    {"defaults", defaults_rule},
    {"launchctl", launchctl_rule},
    {"security", security_rule},
    {"service", service_rule},
    {"systemctl", systemctl_rule},
    {"pmset", pmset_rule},
    {"scutil", scutil_rule},
    {"spctl", status_only_rule},
    {"csrutil", status_only_rule},
    {"tmutil", tmutil_rule},
    {"osascript", osascript_rule},
    {"softwareupdate", softwareupdate_rule},
    {"gpg", gpg_rule},
    {"gpg2", gpg_rule},
    {"ssh-add", ssh_add_rule},
    {"ssh-keygen", ssh_keygen_rule},
    {"mkfs", disk_rule},
    // Every file system's own mkfs.TYPE (mkfs.ext4, mkfs.xfs…): a name that ends in "." answers
    // for the names that begin with it.
    {"mkfs.", disk_rule},
    {"mke2fs", disk_rule},
    {"mkdosfs", disk_rule},
    {"mkswap", disk_rule},
    {"wipefs", disk_rule},
    {"blkdiscard", disk_rule},
    {"gdisk", disk_rule},
    {"sgdisk", disk_rule},
    {"cfdisk", disk_rule},
    {"dd", disk_rule},
    {"gpt", disk_rule},
    {"fdisk", disk_rule},
    {"eject", disk_rule},
    {"sfdisk", disk_rule},
    {"parted", disk_rule},
    {"format", disk_rule},
    {"umount", disk_rule},
    {"diskpart", disk_rule},
    {"newfs_hfs", disk_rule},
    {"newfs_apfs", disk_rule},
    {"diskutil", diskutil_rule},
    {"hdiutil", hdiutil_rule},
    {"mount", mount_rule},
    {"dscl", users_rule},
    {"useradd", users_rule},
    {"usermod", users_rule},
    {"userdel", users_rule},
    {"passwd", users_rule},
    {"chpasswd", users_rule},
    {"groupadd", users_rule},
    {"groupdel", users_rule},
    {"sysadminctl", users_rule},
    {"nft", firewall_rule},
    {"ufw", firewall_rule},
    {"pfctl", firewall_rule},
    {"netsh", firewall_rule},
    {"iptables", firewall_rule},
    {"ip6tables", firewall_rule},
    {"firewall-cmd", firewall_rule},
    {"ifconfig", ifconfig_rule},
    {"ip", ip_route_rule},
    {"route", ip_route_rule},
    {"networksetup", networksetup_rule},
    {"sc", windows_service_rule},
    {"schtasks", windows_service_rule},
    {"reg", reg_rule},
};

// Administrator wrappers: where the wrapped command begins.

// A wrapper's options as getopt reads them: short options cluster (-Eu root, -uroot), long ones
// take their value after "=" or as the next word and may be shortened to a unique prefix.
struct WrapperOptions {
  std::string_view value_letters;
  std::span<const std::string_view> value_longs;
  std::span<const std::string_view> flag_longs;
  bool permute; // options may follow other words (GNU getopt without "+")
};

constexpr std::array kSudoValueLongs = {
    "--user"sv, "--group"sv,           "--close-from"sv, "--chdir"sv,  "--host"sv,      "--prompt"sv,     "--role"sv,
    "--type"sv, "--command-timeout"sv, "--other-user"sv, "--chroot"sv, "--auth-type"sv, "--login-class"sv};
constexpr std::array kSudoFlagLongs = {"--askpass"sv,
                                       "--background"sv,
                                       "--bell"sv,
                                       "--edit"sv,
                                       "--help"sv,
                                       "--login"sv,
                                       "--remove-timestamp"sv,
                                       "--reset-timestamp"sv,
                                       "--list"sv,
                                       "--non-interactive"sv,
                                       "--preserve-env"sv,
                                       "--preserve-groups"sv,
                                       "--set-home"sv,
                                       "--shell"sv,
                                       "--stdin"sv,
                                       "--validate"sv,
                                       "--version"sv};
// -R (chroot), -a (authentication type) and -c (login class) take a value as well: passing over
// them as flags would take their value for the command.
constexpr WrapperOptions kSudoOptions{"ugCDhprtTURac", kSudoValueLongs, kSudoFlagLongs, false};
constexpr WrapperOptions kDoasOptions{"uC", {}, {}, false};

constexpr std::array kSuValueLongs = {"--command"sv,    "--session-command"sv, "--group"sv,
                                      "--supp-group"sv, "--shell"sv,           "--whitelist-environment"sv};
constexpr std::array kSuFlagLongs = {"--login"sv,  "--preserve-environment"sv, "--fast"sv, "--pty"sv, "--help"sv,
                                     "--version"sv};
constexpr WrapperOptions kSuOptions{"cgGsw", kSuValueLongs, kSuFlagLongs, true};

// The long option that `word` (without "=value") names: an exact name, else the one name it is a
// prefix of. Empty when it names none or several.
std::string_view long_option_name(std::string_view word, const WrapperOptions& options) {
  std::string_view found;
  int matches = 0;
  for (auto names : {options.value_longs, options.flag_longs}) {
    for (std::string_view name : names) {
      if (name == word) return name;
      if (name.starts_with(word)) {
        found = name;
        ++matches;
      }
    }
  }
  return matches == 1 ? found : std::string_view{};
}

bool takes_value(std::string_view long_name, const WrapperOptions& options) {
  return std::find(options.value_longs.begin(), options.value_longs.end(), long_name) != options.value_longs.end();
}

struct ParsedWrapper {
  std::size_t command_start; // the first word of the wrapped command (unused where options permute)
  std::string flag_letters;  // the short options without a value
  std::vector<std::string_view> flag_longs;
  std::vector<std::pair<std::string, std::string>> values; // (long name or "-" and the letter, value)
};

// Walks the wrapper's options, keeping their values and flags (su's command and shell, sudo -s).
ParsedWrapper parse_wrapper(std::span<const std::string> args, const WrapperOptions& options) {
  ParsedWrapper parsed;
  parsed.command_start = args.size();
  std::size_t i = 0;
  auto take_value = [&](std::string key, std::string value) {
    parsed.values.emplace_back(std::move(key), std::move(value));
  };
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      parsed.command_start = i + 1;
      break;
    }
    if (arg.size() < 2 || arg.front() != '-') {
      if (!options.permute) {
        parsed.command_start = i;
        break;
      }
      ++i;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      const std::string_view name = long_option_name(arg.substr(0, eq), options);
      if (!name.empty() && !takes_value(name, options)) parsed.flag_longs.push_back(name);
      if (!name.empty() && takes_value(name, options)) {
        if (eq != std::string_view::npos) {
          take_value(std::string(name), std::string(arg.substr(eq + 1)));
        } else if (i + 1 < args.size()) {
          take_value(std::string(name), args[++i]);
        }
      }
      ++i;
      continue;
    }
    // A cluster of short options; a value letter takes the rest of the word or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (options.value_letters.find(arg[k]) == std::string_view::npos) {
        parsed.flag_letters += arg[k];
        continue;
      }
      const std::string key{'-', arg[k]};
      if (k + 1 < arg.size()) {
        take_value(key, std::string(arg.substr(k + 1)));
      } else if (i + 1 < args.size()) {
        take_value(key, args[++i]);
      }
      break;
    }
    ++i;
  }
  return parsed;
}

std::optional<std::string> words_from(std::span<const std::string> args, std::size_t start) {
  if (start >= args.size()) return std::nullopt;
  return join_words(args.subspan(start), true);
}

bool has_flag(const ParsedWrapper& parsed, char letter, std::string_view long_name) {
  return parsed.flag_letters.find(letter) != std::string::npos ||
         std::find(parsed.flag_longs.begin(), parsed.flag_longs.end(), long_name) != parsed.flag_longs.end();
}

// A wrapper without a command that starts a shell (sudo -s, sudo -i, doas -s, su, pkexec) runs
// what that shell reads: "sh" stands for it, so that a script piped into it is examined.
constexpr std::string_view kShell = "sh";

bool sudo_edits(const ParsedWrapper& parsed) { return has_flag(parsed, 'e', "--edit"); }

std::optional<std::string> sudo_command(std::span<const std::string> args) {
  const ParsedWrapper parsed = parse_wrapper(args, kSudoOptions);
  // sudo -e names files that an editor opens, not a command.
  if (sudo_edits(parsed)) return std::nullopt;
  if (parsed.command_start < args.size()) return words_from(args, parsed.command_start);
  if (has_flag(parsed, 's', "--shell") || has_flag(parsed, 'i', "--login")) return std::string(kShell);
  return std::nullopt;
}

std::optional<std::string> doas_command(std::span<const std::string> args) {
  const ParsedWrapper parsed = parse_wrapper(args, kDoasOptions);
  if (parsed.command_start < args.size()) return words_from(args, parsed.command_start);
  if (has_flag(parsed, 's', {})) return std::string(kShell);
  return std::nullopt;
}

// su runs its -c text with the shell: the shell of -s, else the user's.
std::string su_command(std::span<const std::string> args) {
  const ParsedWrapper parsed = parse_wrapper(args, kSuOptions);
  std::string shell(kShell);
  std::optional<std::string> command;
  for (const auto& [key, value] : parsed.values) {
    if (key == "-c" || key == "--command" || key == "--session-command") command = value;
    if (key == "-s" || key == "--shell") shell = requote_word(value);
  }
  if (!command) return shell;
  return shell + " -c " + requote_word(*command);
}

std::string pkexec_command(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    i += args[i] == "--user" || args[i] == "-u" ? 2 : 1;
  }
  return words_from(args, i).value_or(std::string(kShell));
}

// runas /user:name [/options] "program and its words": the program is one argument holding a
// command line of its own, so it is examined as written, not quoted again.
std::optional<std::string> runas_command(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("/") && args[i].find_first_of("/\\", 1) == std::string::npos) ++i;
  if (i >= args.size()) return std::nullopt;
  std::string line = args[i];
  if (i + 1 < args.size()) line += ' ' + join_words(args.subspan(i + 1), true);
  return line;
}

} // namespace

std::span<const ClassifierRow> system_rule_rows() { return kSystemRows; }

std::vector<std::string> admin_edited_files(std::string_view name, std::span<const std::string> args) {
  if (name != "sudo" && name != "sudoedit") return {};
  const ParsedWrapper parsed = parse_wrapper(args, kSudoOptions);
  if (name == "sudo" && !sudo_edits(parsed)) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(std::min(parsed.command_start, args.size())), args.end()};
}

std::optional<std::string> admin_wrapped_command(std::string_view name, std::span<const std::string> args) {
  if (name == "sudo") return sudo_command(args);
  if (name == "doas") return doas_command(args);
  if (name == "su") return su_command(args);
  if (name == "pkexec") return pkexec_command(args);
  if (name == "runas") return runas_command(args);
  return std::nullopt;
}

} // namespace velmo::guard

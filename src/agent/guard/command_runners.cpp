#include "agent/guard/command_runners.hpp"

#include "agent/guard/program_rules.hpp"
#include "agent/guard/segment_check.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace command_runners_detail {
namespace {

using namespace std::string_view_literals;

// What a runner's options mean beyond passing over them.
enum class Special {
  none,
  env,         // -S: a command line; -C: the folder
  watch,       // the words run through "sh -c" unless -x
  flock,       // after the lock file, -c gives a command line
  unshare,     // -w: the folder; -R: the new root, which is the folder unless -w says otherwise
  chroot,      // the new root is the folder, unless --skip-chdir
  systemd_run, // a service starts in "/" (or the home folder with --user) unless --scope or -d
};

struct Runner {
  std::string_view name;
  // Short options that take a value: the rest of their cluster, else the next word.
  std::string_view value_letters;
  // Long options that take a value (after "=" or as the next word), and those that take none;
  // both name the options that a shortened long option may stand for.
  std::span<const std::string_view> value_longs;
  std::span<const std::string_view> flag_longs;
  // Words between the options and the command: timeout's duration, flock's lock file, the new
  // root of chroot, the mask of taskset.
  std::size_t operands = 0;
  Special special = Special::none;
  // Options that make the program act on running processes (or start a shell of its own) instead
  // of starting the command.
  std::string_view no_command_letters = {};
  std::span<const std::string_view> no_command_longs = {};
};

constexpr std::array kNiceValues = {"--adjustment"sv};
constexpr std::array kWatchValues = {"--interval"sv, "--equexit"sv};
constexpr std::array kWatchFlags = {"--beep"sv,    "--color"sv,   "--differences"sv, "--errexit"sv, "--chgexit"sv,
                                    "--precise"sv, "--no-title"sv, "--no-wrap"sv,    "--exec"sv};
constexpr std::array kIoniceValues = {"--class"sv, "--classdata"sv, "--pid"sv, "--pgid"sv, "--uid"sv};
constexpr std::array kStdbufValues = {"--input"sv, "--output"sv, "--error"sv};
constexpr std::array kTimeoutValues = {"--kill-after"sv, "--signal"sv};
constexpr std::array kTimeoutFlags = {"--foreground"sv, "--preserve-status"sv, "--verbose"sv};
constexpr std::array kEnvValues = {"--unset"sv, "--chdir"sv, "--split-string"sv};
constexpr std::array kEnvFlags = {"--ignore-environment"sv, "--null"sv,         "--debug"sv,
                                  "--default-signal"sv,     "--ignore-signal"sv, "--block-signal"sv,
                                  "--list-signal-handling"sv};
constexpr std::array kSetsidFlags = {"--ctty"sv, "--fork"sv, "--wait"sv};
constexpr std::array kFlockValues = {"--timeout"sv, "--wait"sv, "--conflict-exit-code"sv};
constexpr std::array kFlockFlags = {"--shared"sv, "--exclusive"sv, "--unlock"sv, "--nonblock"sv,
                                    "--nb"sv,     "--close"sv,     "--no-fork"sv, "--verbose"sv};
constexpr std::array kChrootValues = {"--userspec"sv, "--groups"sv};
constexpr std::array kChrootFlags = {"--skip-chdir"sv};
constexpr std::array kUnshareValues = {"--map-user"sv,    "--map-group"sv, "--map-users"sv, "--map-groups"sv,
                                       "--propagation"sv, "--setgroups"sv, "--root"sv,      "--wd"sv,
                                       "--setuid"sv,      "--setgid"sv,    "--monotonic"sv, "--boottime"sv};
constexpr std::array kUnshareFlags = {"--mount"sv,      "--uts"sv,      "--ipc"sv,       "--net"sv,
                                      "--pid"sv,        "--user"sv,     "--cgroup"sv,    "--time"sv,
                                      "--fork"sv,       "--map-root-user"sv, "--map-current-user"sv,
                                      "--map-auto"sv,   "--kill-child"sv, "--mount-proc"sv, "--keep-caps"sv};
constexpr std::array kSystemdRunValues = {
    "--host"sv,           "--machine"sv,         "--unit"sv,           "--property"sv,     "--description"sv,
    "--slice"sv,          "--service-type"sv,    "--uid"sv,            "--gid"sv,          "--nice"sv,
    "--working-directory"sv, "--setenv"sv,       "--path-property"sv,  "--socket-property"sv,
    "--timer-property"sv, "--on-active"sv,       "--on-boot"sv,        "--on-startup"sv,   "--on-unit-active"sv,
    "--on-unit-inactive"sv, "--on-calendar"sv};
constexpr std::array kSystemdRunFlags = {
    "--no-ask-password"sv, "--user"sv,   "--system"sv, "--scope"sv,     "--slice-inherit"sv,    "--no-block"sv,
    "--remain-after-exit"sv, "--wait"sv, "--send-sighup"sv, "--same-dir"sv, "--pty"sv,           "--pipe"sv,
    "--quiet"sv,           "--collect"sv, "--shell"sv, "--on-timezone-change"sv, "--on-clock-change"sv};
constexpr std::array kTasksetFlags = {"--all-tasks"sv, "--pid"sv, "--cpu-list"sv};
constexpr std::array kChrtValues = {"--sched-runtime"sv, "--sched-period"sv, "--sched-deadline"sv};
constexpr std::array kChrtFlags = {"--all-tasks"sv, "--batch"sv, "--deadline"sv,      "--fifo"sv, "--idle"sv,
                                   "--other"sv,     "--rr"sv,    "--reset-on-fork"sv, "--max"sv,  "--pid"sv,
                                   "--verbose"sv};

constexpr std::array kIoniceNoCommand = {"--pid"sv, "--pgid"sv, "--uid"sv};
constexpr std::array kSystemdRunNoCommand = {"--shell"sv};
constexpr std::array kTasksetNoCommand = {"--pid"sv};
constexpr std::array kChrtNoCommand = {"--pid"sv, "--max"sv};

constexpr std::array<Runner, 17> kRunners = {{
    {"nice", "n", kNiceValues, {}},
    {"watch", "nq", kWatchValues, kWatchFlags, 0, Special::watch},
    {"ionice", "cnpPu", kIoniceValues, {}, 0, Special::none, "pPu", kIoniceNoCommand},
    {"stdbuf", "ioe", kStdbufValues, {}},
    {"caffeinate", "tw", {}, {}},
    {"timeout", "ks", kTimeoutValues, kTimeoutFlags, 1},
    {"gtimeout", "ks", kTimeoutValues, kTimeoutFlags, 1},
    {"env", "uCS", kEnvValues, kEnvFlags, 0, Special::env},
    {"busybox", "", {}, {}},
    {"setsid", "", {}, kSetsidFlags},
    {"flock", "wE", kFlockValues, kFlockFlags, 1, Special::flock},
    {"nohup", "", {}, {}},
    {"chroot", "", kChrootValues, kChrootFlags, 1, Special::chroot},
    {"unshare", "RwSG", kUnshareValues, kUnshareFlags, 0, Special::unshare},
    {"systemd-run", "HMupE", kSystemdRunValues, kSystemdRunFlags, 0, Special::systemd_run, "S", kSystemdRunNoCommand},
    {"taskset", "", {}, kTasksetFlags, 1, Special::none, "p", kTasksetNoCommand},
    {"chrt", "TPD", kChrtValues, kChrtFlags, 1, Special::none, "pm", kChrtNoCommand},
}};

const Runner* find_runner(std::string_view word) {
  const std::string_view name = base_name(word);
  for (const Runner& runner : kRunners)
    if (runner.name == name) return &runner;
  return nullptr;
}

// One option as read: a short option's letter, or the long option's full name.
struct RunnerOption {
  char letter = 0;
  std::string_view long_name;
  std::optional<std::string_view> value;

  bool is(char short_letter, std::string_view long_form) const {
    return (letter != 0 && letter == short_letter) || (!long_name.empty() && long_name == long_form);
  }
};

// The long option that `written` names: the exact name, else the one name it is the start of
// (the program takes shortened long options); the text itself when it names none or several.
std::string_view full_long_name(const Runner& runner, std::string_view written) {
  std::string_view found;
  int starts = 0;
  for (auto names : {runner.value_longs, runner.flag_longs}) {
    for (std::string_view name : names) {
      if (name == written) return name;
      if (name.starts_with(written)) {
        found = name;
        ++starts;
      }
    }
  }
  return starts == 1 ? found : written;
}

bool takes_value(const Runner& runner, std::string_view long_name) {
  return std::find(runner.value_longs.begin(), runner.value_longs.end(), long_name) != runner.value_longs.end();
}

struct ReadOptions {
  std::vector<RunnerOption> options;
  std::size_t end = 0; // the first word after the options
};

// The runner's options as getopt reads them: they stop at the first word that is not one, or
// after "--"; short ones cluster (-iu NAME); a value letter takes the rest of its word or the next.
ReadOptions read_options(const Runner& runner, std::span<const std::string> args) {
  ReadOptions read;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-" && runner.special == Special::env) { // env's old spelling of -i
      read.options.push_back({'i', {}, std::nullopt});
      continue;
    }
    if (arg.size() < 2 || arg.front() != '-') break;
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = full_long_name(runner, arg.substr(0, equals));
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) value = arg.substr(equals + 1);
      else if (takes_value(runner, name) && i + 1 < args.size()) value = args[++i];
      read.options.push_back({0, name, value});
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char letter = arg[k];
      if (runner.value_letters.find(letter) == std::string_view::npos) {
        read.options.push_back({letter, {}, std::nullopt});
        continue;
      }
      std::optional<std::string_view> value;
      if (k + 1 < arg.size()) value = arg.substr(k + 1);
      else if (i + 1 < args.size()) value = args[++i];
      read.options.push_back({letter, {}, value});
      break;
    }
  }
  read.end = i;
  return read;
}

const RunnerOption* last_option(const ReadOptions& read, char letter, std::string_view long_name) {
  const auto found = std::find_if(read.options.rbegin(), read.options.rend(),
                                  [&](const RunnerOption& option) { return option.is(letter, long_name); });
  return found == read.options.rend() ? nullptr : &*found;
}

bool has_option(const ReadOptions& read, char letter, std::string_view long_name) {
  return last_option(read, letter, long_name) != nullptr;
}

// What the program's own options change for the command at `call.command_at`.
void apply_special(const Runner& runner, const ReadOptions& read, std::span<const std::string> args,
                   RunnerCall& call) {
  const auto command = args.subspan(std::min(call.command_at, args.size()));
  const auto value_of = [&](char letter, std::string_view long_name) -> std::optional<std::string> {
    const RunnerOption* option = last_option(read, letter, long_name);
    if (option == nullptr || !option->value) return std::nullopt;
    return std::string(*option->value);
  };
  switch (runner.special) {
    case Special::none:
      break;
    case Special::env:
      // -S splits its text into words, which come before the remaining ones.
      if (auto split = value_of('S', "--split-string")) {
        call.line = command.empty() ? *split : *split + " " + join_words(command, true);
        break;
      }
      call.folder = value_of('C', "--chdir");
      break;
    case Special::watch:
      if (!has_option(read, 'x', "--exec")) {
        if (!command.empty()) call.line = join_words(command, false);
        call.command_at = args.size();
      }
      break;
    case Special::flock:
      if (!command.empty() && (command.front() == "-c" || command.front() == "--command")) {
        if (command.size() > 1) call.line = command[1];
        call.command_at = args.size();
      }
      break;
    case Special::unshare:
      call.folder = value_of('w', "--wd");
      if (!call.folder) call.folder = value_of('R', "--root");
      break;
    case Special::chroot:
      if (!command.empty() && !has_option(read, 0, "--skip-chdir")) call.folder = args[read.end];
      break;
    case Special::systemd_run:
      if (has_option(read, 0, "--scope") || has_option(read, 'd', "--same-dir")) break;
      call.folder = value_of(0, "--working-directory");
      if (!call.folder) call.folder = has_option(read, 0, "--user") ? "~" : "/";
      break;
  }
}

} // namespace

std::optional<RunnerCall> read_runner_call_impl(std::string_view word, std::span<const std::string> args) {
  const Runner* runner = find_runner(word);
  if (runner == nullptr) return std::nullopt;
  const ReadOptions read = read_options(*runner, args);
  RunnerCall call;
  const bool starts_none = std::any_of(read.options.begin(), read.options.end(), [&](const RunnerOption& o) {
    if (o.letter != 0) return runner->no_command_letters.find(o.letter) != std::string_view::npos;
    return std::find(runner->no_command_longs.begin(), runner->no_command_longs.end(), o.long_name) !=
           runner->no_command_longs.end();
  });
  if (starts_none) {
    call.command_at = args.size();
    return call;
  }
  call.command_at = std::min(read.end + runner->operands, args.size());
  apply_special(*runner, read, args, call);
  return call;
}

} // namespace command_runners_detail

std::vector<std::string_view> runner_names() {
  std::vector<std::string_view> names;
  for (const auto& runner : command_runners_detail::kRunners) names.push_back(runner.name);
  return names;
}

std::optional<RunnerCall> read_runner_call(std::string_view word, std::span<const std::string> args) {
  return command_runners_detail::read_runner_call_impl(word, args);
}

} // namespace velmo::guard

#include "agent/guard/option_commands.hpp"

#include "agent/guard/ex_commands.hpp"
#include "agent/guard/git_runs.hpp"
#include "agent/guard/program_rules.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velmo::guard {

namespace {

using Kind = StdinSource::Kind;

// An option whose value is a command.
struct CommandOption {
  std::string_view long_name;  // "--pager"; empty when it has none
  // The fewest characters of `long_name` the program accepts for it: its full length for a
  // program that takes no shortened options, else one more than the longest other option that
  // is a prefix of it (--checkpoint before --checkpoint-action). A shorter text that fits two
  // options is refused by the program itself.
  std::size_t shortest;
  std::string_view short_name; // "-P", "-TT"; empty when it has none
  bool value_optional;         // the value only attached: "--html=CMD", "-HCMD"
  std::string_view value_prefix; // only values that begin with it name a command, which follows it
  Kind stdin;
  bool transport = false; // see OptionCommand
};

struct ProgramOptions {
  std::string_view name;
  std::string_view other_name; // empty when it has no other
  std::span<const CommandOption> options;
  // Short options that take a value: in a cluster, the rest of it or the next word is that value.
  std::string_view value_letters;
};

constexpr std::size_t kAnyPrefix = 3; // "--" and one letter

constexpr std::array kRgOptions = {
    // Run with each file's path; rg does not take shortened long options.
    CommandOption{"--pre", 5, "", false, "", Kind::none},
};
constexpr std::array kSortOptions = {
    CommandOption{"--compress-program", kAnyPrefix, "", false, "", Kind::piped},
};
constexpr std::array kTarOptions = {
    CommandOption{"--to-command", kAnyPrefix, "", false, "", Kind::piped},
    CommandOption{"--checkpoint-action", 13, "", false, "exec=", Kind::none},
    CommandOption{"--use-compress-program", kAnyPrefix, "-I", false, "", Kind::piped},
    CommandOption{"--info-script", kAnyPrefix, "-F", false, "", Kind::none},
    CommandOption{"--new-volume-script", kAnyPrefix, "", false, "", Kind::none},
    CommandOption{"--rsh-command", kAnyPrefix, "", false, "", Kind::none},
};
constexpr std::array kManOptions = {
    CommandOption{"--pager", kAnyPrefix, "-P", false, "", Kind::piped},
    CommandOption{"--html", kAnyPrefix, "-H", true, "", Kind::none},
};
constexpr std::array kZipOptions = {
    // Tests the archive (-T) with this command instead of unzip.
    CommandOption{"--unzip-command", 15, "-TT", false, "", Kind::none},
};

// The program that carries scp's and sftp's connection, started with the ssh arguments; sftp -D
// starts a local sftp server program instead of a connection.
constexpr std::array kScpOptions = {
    CommandOption{"", 0, "-S", false, "", Kind::none, true},
};
constexpr std::array kSftpOptions = {
    CommandOption{"", 0, "-S", false, "", Kind::none, true},
    CommandOption{"", 0, "-D", false, "", Kind::none},
};
// rsync's remote shell, started with the host and rsync's own command; popt takes no shortened
// long options.
constexpr std::array kRsyncOptions = {
    CommandOption{"--rsh", 5, "-e", false, "", Kind::none, true},
};

constexpr std::array kNetcatOptions = {
    // The program (-e) or shell command (-c) that serves a connection, fed what the other
    // machine sends.
    CommandOption{"--exec", 4, "-e", false, "", Kind::piped},
    CommandOption{"--sh-exec", 4, "-c", false, "", Kind::piped},
};

constexpr std::array kPrograms = {
    ProgramOptions{"rg", "", kRgOptions, "ABCEefgjMmrTtd"},
    ProgramOptions{"nc", "netcat", kNetcatOptions, "gGiImMoOpPqsTVwXx"},
    ProgramOptions{"ncat", "", kNetcatOptions, "gGiImMoOpPqsTVwXx"},
    ProgramOptions{"sort", "", kSortOptions, "kotST"},
    ProgramOptions{"tar", "gtar", kTarOptions, "bCfFgHIKLNTVX"},
    ProgramOptions{"man", "", kManOptions, "CEeLMmPpRrSs"},
    ProgramOptions{"zip", "", kZipOptions, ""},
    ProgramOptions{"scp", "", kScpOptions, "cDFiJloPSX"},
    ProgramOptions{"sftp", "", kSftpOptions, "BbcDFiJloPRSsX"},
    ProgramOptions{"rsync", "", kRsyncOptions, "BefMT"},
};

const ProgramOptions* program_options(std::string_view name) {
  for (const ProgramOptions& program : kPrograms)
    if (name == program.name || (!program.other_name.empty() && name == program.other_name)) return &program;
  return nullptr;
}

bool names_long_option(std::string_view written, const CommandOption& option) {
  if (option.long_name.empty()) return false;
  return written.size() >= option.shortest && written.size() <= option.long_name.size() &&
         option.long_name.starts_with(written);
}

class Reader {
 public:
  Reader(const ProgramOptions& program, std::span<const std::string> args) : m_program(program), m_args(args) {}

  std::vector<OptionCommand> read() {
    for (m_at = 0; m_at < m_args.size(); ++m_at) {
      const std::string_view arg = m_args[m_at];
      if (arg == "--") break;
      if (arg.starts_with("--")) {
        read_long(arg);
      } else if (arg.size() > 1 && arg.front() == '-') {
        read_short(arg);
      }
    }
    return std::move(m_commands);
  }

 private:
  // The next word as a value, taken so that it is not read as an option.
  std::optional<std::string_view> next_word() {
    if (m_at + 1 >= m_args.size()) return std::nullopt;
    return m_args[++m_at];
  }

  void add(const CommandOption& option, std::optional<std::string_view> value) {
    if (!value || !value->starts_with(option.value_prefix)) return;
    value->remove_prefix(option.value_prefix.size());
    if (!value->empty()) m_commands.push_back({std::string(*value), option.stdin, option.transport});
  }

  void read_long(std::string_view arg) {
    const std::size_t equals = arg.find('=');
    const std::string_view written = arg.substr(0, equals);
    for (const CommandOption& option : m_program.options) {
      if (!names_long_option(written, option)) continue;
      if (equals != arg.npos) add(option, arg.substr(equals + 1));
      else if (!option.value_optional) add(option, next_word());
      return;
    }
  }

  void read_short(std::string_view arg) {
    for (const CommandOption& option : m_program.options) {
      if (option.short_name.size() > 2 && arg == option.short_name) {
        add(option, next_word());
        return;
      }
    }
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const char letter = arg[i];
      const std::string_view attached = arg.substr(i + 1);
      const auto option = std::find_if(m_program.options.begin(), m_program.options.end(), [&](const auto& o) {
        return o.short_name.size() == 2 && o.short_name[1] == letter;
      });
      if (option != m_program.options.end()) {
        if (!attached.empty()) add(*option, attached);
        else if (!option->value_optional) add(*option, next_word());
        return;
      }
      if (m_program.value_letters.find(letter) != std::string_view::npos) {
        if (attached.empty()) next_word();
        return;
      }
    }
  }

  const ProgramOptions& m_program;
  std::span<const std::string> m_args;
  std::size_t m_at = 0;
  std::vector<OptionCommand> m_commands;
};

// A command line that the program hands to "sh -c", as a segment the guard reads.
OptionCommand shell_command(std::string_view line, Kind stdin_kind = Kind::none) {
  return {"sh -c " + requote_word(line), stdin_kind};
}

// ---- ssh and its kin: -o settings that run local commands ------------------------------------

struct SshProgram {
  std::string_view name;
  std::string_view value_letters;
};

constexpr std::array kSshPrograms = {
    SshProgram{"ssh", "BbcDEeFIiJLlmOoPpQRSWw"},
    SshProgram{"scp", "cDFiJloPSX"},
    SshProgram{"sftp", "BbcDFiJloPRSsX"},
    SshProgram{"autossh", "MBbcDEeFIiJLlmOoPpQRSWw"},
};
// Settings whose value ssh runs through the shell on this machine.
constexpr std::array kSshCommandSettings = {"proxycommand"sv, "localcommand"sv, "knownhostscommand"sv};

// "Key=value", "Key value" or "Key = value": the command of a setting that runs one.
std::optional<std::string> ssh_setting_command(std::string_view setting) {
  std::size_t key_end = 0;
  while (key_end < setting.size() && is_ascii_alnum(setting[key_end])) ++key_end;
  const std::string key = ascii_lower(setting.substr(0, key_end));
  if (std::find(kSshCommandSettings.begin(), kSshCommandSettings.end(), key) == kSshCommandSettings.end())
    return std::nullopt;
  std::string_view value = setting.substr(key_end);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.starts_with('=')) value.remove_prefix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.empty() || ascii_lower(value) == "none") return std::nullopt;
  return std::string(value);
}

void add_ssh_settings(std::string_view name, std::span<const std::string> args, std::vector<OptionCommand>& commands) {
  const auto program = std::find_if(kSshPrograms.begin(), kSshPrograms.end(),
                                    [&](const SshProgram& p) { return p.name == name; });
  if (program == kSshPrograms.end()) return;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg.front() != '-' || arg[1] == '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (program->value_letters.find(arg[k]) == std::string_view::npos) continue;
      std::optional<std::string_view> value;
      if (k + 1 < arg.size()) value = arg.substr(k + 1);
      else if (i + 1 < args.size()) value = args[++i];
      if (arg[k] == 'o' && value)
        if (auto command = ssh_setting_command(*value)) commands.push_back(shell_command(*command));
      break;
    }
  }
}

// ---- vim and its kin: editor commands of -c, --cmd and +cmd ------------------------------------

constexpr std::array kVimNames = {"vim"sv,  "vi"sv,    "nvim"sv,  "ex"sv,    "view"sv, "vimdiff"sv,
                                  "gvim"sv, "rvim"sv,  "rview"sv, "gview"sv, "evim"sv, "nvi"sv};
// Options that take the next word as their value.
constexpr std::array kVimValueOptions = {"-c"sv, "--cmd"sv, "-S"sv, "-u"sv, "-U"sv, "-i"sv, "-T"sv, "-w"sv,
                                         "-W"sv, "-t"sv,    "-q"sv, "-s"sv, "--startuptime"sv, "--servername"sv};

struct VimCall {
  ExCommandUse use;
  std::vector<std::string_view> files; // the files it edits
};

VimCall read_vim_call(std::string_view name, std::span<const std::string> args) {
  VimCall call;
  bool options_ended = false;
  // In Ex mode -s means silent; otherwise it names a file of typed keys.
  bool ex_mode = name == "ex";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg == "-" || (!arg.starts_with('-') && !arg.starts_with('+'))) {
      call.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.starts_with('+')) {
      // +N and +/pattern move the cursor; anything else is a command.
      const std::string_view command = arg.substr(1);
      const bool moves = command.empty() || command.starts_with('/') ||
                         command.find_first_not_of("0123456789") == std::string_view::npos;
      if (!moves) scan_ex_commands(command, call.use);
      continue;
    }
    if (arg == "-e" || arg == "-E" || arg == "-es" || arg == "-Es") ex_mode = true;
    if (arg == "-s" && ex_mode) continue;
    if (std::find(kVimValueOptions.begin(), kVimValueOptions.end(), arg) == kVimValueOptions.end()) continue;
    if (i + 1 >= args.size()) break;
    const std::string_view value = args[++i];
    if (arg == "-c" || arg == "--cmd") scan_ex_commands(value, call.use);
  }
  return call;
}

bool is_vim(std::string_view name) {
  return std::find(kVimNames.begin(), kVimNames.end(), name) != kVimNames.end();
}

void add_vim_commands(std::string_view name, std::span<const std::string> args, std::vector<OptionCommand>& commands) {
  const VimCall call = read_vim_call(name, args);
  for (const std::string& command : call.use.shell_commands) commands.push_back(shell_command(command));
  for (const auto& [interpreter, code] : call.use.interpreter_code) {
    const std::string_view option = interpreter == "python3" ? "-c" : "-e";
    commands.push_back({interpreter + " " + std::string(option) + " " + requote_word(code), Kind::none});
  }
}

// ---- Options that write files -----------------------------------------------------------------

struct WriteOption {
  std::string_view long_name; // empty when it has none
  std::size_t shortest;       // the fewest characters of `long_name` the program accepts
  char letter;                // 0 when it has none
  bool attached_only = false; // the value only attached: "-tFILE", "--timing=FILE"
};

struct WritingProgram {
  std::string_view name;
  std::span<const WriteOption> options;
  std::string_view value_letters; // other short options that take a value
  // Other long options that take a value, so that it is not read as an operand.
  std::span<const std::string_view> value_longs = {};
  bool operand_written = false; // the first operand is a file it writes (script's typescript)
};

constexpr std::array kSortWrites = {WriteOption{"--output", 3, 'o'}};
constexpr std::array kCurlWrites = {
    WriteOption{"--output", 8, 'o'},     WriteOption{"--output-dir", 12, 0},  WriteOption{"--dump-header", 13, 'D'},
    WriteOption{"--cookie-jar", 12, 'c'}, WriteOption{"--trace", 7, 0},       WriteOption{"--trace-ascii", 13, 0},
    WriteOption{"--stderr", 8, 0},       WriteOption{"--libcurl", 9, 0},      WriteOption{"--etag-save", 11, 0},
    WriteOption{"--hsts", 6, 0},         WriteOption{"--alt-svc", 9, 0}};
constexpr std::array kScriptWrites = {WriteOption{"--log-out", 7, 'O'}, WriteOption{"--log-in", 8, 'I'},
                                      WriteOption{"--log-io", 8, 'B'},  WriteOption{"--log-timing", 7, 'T'},
                                      WriteOption{"--timing", 5, 't', true}};
constexpr std::array kScriptValueLongs = {"--command"sv, "--echo"sv, "--logging-format"sv, "--output-limit"sv};
constexpr std::array kTarWrites = {WriteOption{"--index-file", 5, 0}, WriteOption{"--listed-incremental", 7, 'g'}};
constexpr std::array kRsyncWrites = {WriteOption{"--log-file", 10, 0}, WriteOption{"--write-batch", 13, 0},
                                     WriteOption{"--only-write-batch", 18, 0}};

constexpr std::array kWritingPrograms = {
    WritingProgram{"sort", kSortWrites, "kotST"},
    WritingProgram{"curl", kCurlWrites, "ACDEHKPQUYbcemrtuwxyzFTdXo"},
    WritingProgram{"script", kScriptWrites, "cEIOBTmo", kScriptValueLongs, true},
    WritingProgram{"tar", kTarWrites, "bCfFgHIKLNTVX"},
    WritingProgram{"gtar", kTarWrites, "bCfFgHIKLNTVX"},
    WritingProgram{"rsync", kRsyncWrites, "BefMT"},
};

bool names_write_option(std::string_view written, const WriteOption& option) {
  return !option.long_name.empty() && written.size() >= option.shortest && written.size() <= option.long_name.size() &&
         option.long_name.starts_with(written);
}

std::vector<std::string> read_written_files(const WritingProgram& program, std::span<const std::string> args) {
  std::vector<std::string> files;
  bool operand_taken = !program.operand_written;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto next_word = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      if (!operand_taken) files.emplace_back(arg);
      operand_taken = true;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view written = arg.substr(0, equals);
      const auto option = std::find_if(program.options.begin(), program.options.end(),
                                       [&](const WriteOption& o) { return names_write_option(written, o); });
      if (option != program.options.end()) {
        if (equals != std::string_view::npos) files.emplace_back(arg.substr(equals + 1));
        else if (!option->attached_only)
          if (auto value = next_word()) files.emplace_back(*value);
      } else if (equals == std::string_view::npos &&
                 std::any_of(program.value_longs.begin(), program.value_longs.end(),
                             [&](std::string_view name) { return written.size() >= 4 && name.starts_with(written); })) {
        next_word();
      }
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char letter = arg[k];
      const auto option = std::find_if(program.options.begin(), program.options.end(),
                                       [&](const WriteOption& o) { return o.letter != 0 && o.letter == letter; });
      const std::string_view attached = arg.substr(k + 1);
      if (option != program.options.end()) {
        if (!attached.empty()) files.emplace_back(attached);
        else if (!option->attached_only)
          if (auto value = next_word()) files.emplace_back(*value);
        break;
      }
      if (program.value_letters.find(letter) != std::string_view::npos) {
        if (attached.empty()) next_word();
        break;
      }
    }
  }
  return files;
}

// curl -O (--remote-name, --remote-name-all) saves each address's file under its own name, in
// the working folder (or --output-dir's, which is a written path of its own).
void add_curl_remote_names(std::span<const std::string> args, std::vector<std::string>& files) {
  constexpr std::string_view kValueLetters = "ACDEHKPQUYbcemrtuwxyzFTdXo";
  const bool remote_names = std::any_of(args.begin(), args.end(), [&](std::string_view arg) {
    if (arg == "--remote-name" || arg == "--remote-name-all") return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    for (std::size_t i = 1; i < arg.size() && kValueLetters.find(arg[i]) == std::string_view::npos; ++i)
      if (arg[i] == 'O') return true;
    return false;
  });
  if (!remote_names) return;
  for (std::string_view url : args) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) continue;
    url = url.substr(scheme + 3);
    url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
    const std::size_t slash = url.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < url.size()) files.emplace_back(url.substr(slash + 1));
  }
}


// socat's addresses EXEC:PROGRAM and SYSTEM:COMMAND (any case, options after a comma) run a
// command that talks with the other address.
std::vector<OptionCommand> socat_commands(std::span<const std::string> args) {
  std::vector<OptionCommand> commands;
  for (const std::string_view arg : args) {
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string type = ascii_lower(arg.substr(0, colon));
    if (type != "exec" && type != "system") continue;
    const std::string_view command = arg.substr(colon + 1, arg.find(',', colon) - colon - 1);
    if (!command.empty()) commands.push_back({std::string(command), Kind::piped});
  }
  return commands;
}

} // namespace

std::vector<OptionCommand> option_commands(std::string_view name, std::span<const std::string> args) {
  if (name == "socat") return socat_commands(args);
  std::vector<OptionCommand> commands;
  if (const ProgramOptions* program = program_options(name)) commands = Reader(*program, args).read();
  add_ssh_settings(name, args, commands);
  if (is_vim(name)) add_vim_commands(name, args, commands);
  if (name == "git") {
    for (GitRun& run : git_run_commands(args)) {
      OptionCommand command = shell_command(run.line);
      command.transport = run.transport;
      commands.push_back(std::move(command));
    }
  }
  return commands;
}

std::vector<std::string> option_writes(std::string_view name, std::span<const std::string> args) {
  if (name == "git") return git_written_files(args);
  if (is_vim(name)) {
    const VimCall call = read_vim_call(name, args);
    std::vector<std::string> files = call.use.written_files;
    if (call.use.writes_edited_files) files.insert(files.end(), call.files.begin(), call.files.end());
    return files;
  }
  for (const WritingProgram& program : kWritingPrograms) {
    if (program.name != name) continue;
    std::vector<std::string> files = read_written_files(program, args);
    if (name == "curl") add_curl_remote_names(args, files);
    return files;
  }
  return {};
}

} // namespace velmo::guard

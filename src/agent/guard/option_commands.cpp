#include "agent/guard/option_commands.hpp"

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
    if (!value->empty()) m_commands.push_back({std::string(*value), option.stdin});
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
  const ProgramOptions* program = program_options(name);
  if (program == nullptr) return {};
  return Reader(*program, args).read();
}

} // namespace velmo::guard

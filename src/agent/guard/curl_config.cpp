#include "agent/guard/curl_config.hpp"

#include "agent/guard/program_rules.hpp"

#include <optional>
#include <string_view>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace curl_config_detail {
namespace {

// curl's one-letter options that take a value (as the classifier reads them).
constexpr std::string_view kValueLetters = "ACDEHKPQUYbcemrtuwxyzFTdXo";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The files of -K, --config and --config=FILE.
std::vector<std::string> config_files(std::span<const std::string> args) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.starts_with("--config=")) {
      files.emplace_back(arg.substr(9));
    } else if (arg == "--config") {
      if (i + 1 < args.size()) files.push_back(args[++i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        if (kValueLetters.find(arg[k]) == std::string_view::npos) continue;
        std::optional<std::string_view> value;
        if (k + 1 < arg.size()) value = arg.substr(k + 1);
        else if (i + 1 < args.size()) value = args[++i];
        if (arg[k] == 'K' && value) files.emplace_back(*value);
        break;
      }
    }
  }
  return files;
}

// A parameter in double quotes, with curl's escapes (\\, \", \t, \n, \r, \v).
std::string quoted_parameter(std::string_view text) {
  std::string value;
  for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      value += text[i];
      continue;
    }
    const char escaped = text[++i];
    value += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 'v' ? '\v' : escaped;
  }
  return value;
}

// One line of a config file: "name value", "name = value", "name: value", "--name value",
// "-o value"; comments and blank lines give nothing.
void add_line(std::string_view line, std::vector<std::string>& args) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() == '#') return;
  std::size_t name_end = 0;
  while (name_end < line.size() && !is_blank(line[name_end]) && line[name_end] != '=' && line[name_end] != ':')
    ++name_end;
  std::string_view name = line.substr(0, name_end);
  std::string_view rest = line.substr(name_end);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (name.starts_with("--")) name.remove_prefix(2);
  if (name.empty()) return;
  args.push_back(name.starts_with('-') ? std::string(name) : "--" + std::string(name));
  if (rest.empty()) return;
  std::string value = rest.front() == '"' ? quoted_parameter(rest)
                                          : std::string(rest.substr(0, std::min(rest.find_first_of(" \t\r"), rest.size())));
  // curl takes a file name as it stands: "~" is a folder of that name here, not the home folder.
  if (value.starts_with('~')) value = "./" + value;
  args.push_back(std::move(value));
}

} // namespace

std::vector<std::string> curl_config_args_impl(std::span<const std::string> args, const StdinSource& stdin_source,
                                               const ShellState& state) {
  std::vector<std::string> added;
  for (const std::string& file : config_files(args)) {
    std::optional<std::string> text;
    if (file == "-") {
      if (stdin_source.kind == StdinSource::Kind::text) text = stdin_source.text;
    } else {
      ScriptFile read = read_script_file(state, file);
      if (read.kind == ScriptFile::Kind::text) text = std::move(read.text);
    }
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      add_line(rest.substr(0, end), added);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return added;
}

} // namespace curl_config_detail

std::vector<std::string> curl_config_args(std::span<const std::string> args, const StdinSource& stdin_source,
                                          const ShellState& state) {
  return curl_config_detail::curl_config_args_impl(args, stdin_source, state);
}

} // namespace velmo::guard

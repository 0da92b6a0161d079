#include "agent/guard/program_rules.hpp"

#include "agent/guard/classifier.hpp"
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/makefile_streams.hpp"
#include "agent/guard/option_commands.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/text_file.hpp"
#include "common/unicode.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

constexpr std::array kShells = {"sh"sv, "zsh"sv, "ksh"sv, "csh"sv, "bash"sv, "fish"sv, "dash"sv, "tcsh"sv};
constexpr std::array kXargsValueOptions = {"-I"sv,        "-n"sv,          "-P"sv,         "-L"sv,
                                           "-d"sv,        "-E"sv,          "-s"sv,         "-a"sv,
                                           "--replace"sv, "--max-args"sv,  "--arg-file"sv, "--delimiter"sv,
                                           "--max-procs"sv};
constexpr std::array kFindExecOptions = {"-exec"sv, "-execdir"sv, "-ok"sv, "-okdir"sv,
                                         "-x"sv,    "-X"sv,       "--exec"sv, "--exec-batch"sv};
constexpr std::array kAdminWrappers = {"sudo"sv, "doas"sv, "su"sv, "pkexec"sv, "runas"sv};
constexpr std::size_t kScriptLimit = 1 << 20;

constexpr std::string_view kStreamedScript = "запуск скрипта из потока (… | sh)";

// <(…): a script read from another command's output.
bool is_process_substitution(std::string_view word) { return word.starts_with("<(") || word.starts_with(">("); }

bool is_command_end(std::string_view word) { return word == ";" || word == "\\;" || word == "+"; }

void append(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string requoted_line(std::span<const std::string> words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += requote_word(word);
  }
  return text;
}

Findings check_segment_text(std::string text, StdinSource stdin_source, const ShellState& state) {
  ShellState child = child_shell_state(state);
  return check_segment(Segment{std::move(text), std::nullopt, false, false}, stdin_source, child);
}

// A script that a shell or `source` reads from a stream: /dev/stdin (the command's standard
// input), another descriptor, or a process substitution <(…) whose output the line may spell
// out. None for an ordinary file.
std::optional<Findings> streamed_script(std::string_view word, const StdinSource& stdin_source, const ShellState& state) {
  const bool standard_input = word == "/dev/stdin" || word == "/dev/fd/0" || word == "/proc/self/fd/0";
  if (standard_input) {
    if (stdin_source.kind == StdinSource::Kind::text) return check_command(stdin_source.text, child_shell_state(state));
    if (stdin_source.kind == StdinSource::Kind::piped) return Findings{GuardFinding(kStreamedScript)};
    return Findings{};
  }
  if (is_process_substitution(word)) {
    const StdinSource stream = input_stream(state, word);
    if (stream.kind == StdinSource::Kind::text) return check_command(stream.text, child_shell_state(state));
    return Findings{GuardFinding(kStreamedScript)};
  }
  // The shell's own descriptors: what they hold is not in the command line.
  if (word.starts_with("/dev/fd/") || (word.starts_with("/proc/") && word.find("/fd/") != std::string_view::npos))
    return Findings{GuardFinding(kStreamedScript)};
  return std::nullopt;
}

// Options of sh, bash, dash, zsh and their kind: -c (also in a cluster, also before other
// options: -ec, -e -c, -o errexit -c) makes the first word after the options the command
// text; -s, or no word left, makes standard input the script; otherwise that word names a
// script file.
Findings shell_rule(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state) {
  bool command_text = false;
  bool read_stdin = false;
  std::size_t at = 0;
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg == "--" || arg == "-") {
      ++at;
      break;
    }
    const bool option = arg.size() > 1 && (arg.front() == '-' || arg.front() == '+');
    if (!option) break;
    if (arg.starts_with("--")) {
      if (arg == "--rcfile" || arg == "--init-file") ++at;
      continue;
    }
    for (std::size_t letter = 1; letter < arg.size(); ++letter) {
      if (arg[letter] == 'c') command_text = true;
      if (arg[letter] == 's') read_stdin = true;
      if (arg[letter] == 'o' || arg[letter] == 'O') ++at; // -o errexit, +O extglob: a value follows
    }
  }
  if (command_text)
    return at < args.size() ? check_command(expand_known_text(state, args[at]), child_shell_state(state)) : Findings{};
  if (!read_stdin && at < args.size()) {
    const std::string& script = args[at];
    if (script.empty()) return {};
    if (auto streamed = streamed_script(script, stdin_source, state)) return std::move(*streamed);
    return check_script_file(script, state);
  }
  switch (stdin_source.kind) {
    case StdinSource::Kind::piped:
      return {GuardFinding(kStreamedScript)};
    case StdinSource::Kind::text:
      return check_command(stdin_source.text, child_shell_state(state));
    default:
      return {};
  }
}

// script runs a command line given with -c (also in a cluster such as -qc) in a shell.
Findings script_rule(std::span<const std::string> args, const ShellState& state) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.starts_with("--command=")) return check_command(arg.substr(10), child_shell_state(state));
    const bool cluster = arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('c') != std::string_view::npos;
    if ((cluster || arg == "--command") && i + 1 < args.size()) return check_command(args[i + 1], child_shell_state(state));
  }
  return {};
}

Findings xargs_rule(std::span<const std::string> args, const ShellState& state) {
  std::size_t at = 0;
  while (at < args.size() && !args[at].empty() && args[at].front() == '-')
    at += is_one_of(std::string_view(args[at]), kXargsValueOptions) ? 2 : 1;
  if (at >= args.size()) return {};
  return check_segment_text(requoted_line(args.subspan(at)), StdinSource{StdinSource::Kind::piped, {}}, state);
}

Findings find_rule(std::span<const std::string> args, const ShellState& state) {
  Findings findings;
  if (std::find(args.begin(), args.end(), "-delete") != args.end()) {
    std::size_t starts = 0;
    while (starts < args.size() && !args[starts].starts_with('-') && args[starts] != "!" && args[starts] != "(") ++starts;
    const auto start_paths = args.first(starts);
    const bool scratch_only =
        !start_paths.empty() && std::all_of(start_paths.begin(), start_paths.end(),
                                            [&](const std::string& path) { return is_temp_scratch_target(state, path); });
    if (!scratch_only) findings.emplace_back("удаление файлов (find -delete)");
  }
  const auto exec = std::find_if(args.begin(), args.end(),
                                 [](const std::string& arg) { return is_one_of(std::string_view(arg), kFindExecOptions); });
  if (exec == args.end() || exec + 1 == args.end() || is_command_end(*(exec + 1))) return findings;
  const auto end = std::find_if(exec + 1, args.end(), [](const std::string& arg) { return is_command_end(arg); });
  const auto words = args.subspan(static_cast<std::size_t>(exec + 1 - args.begin()), static_cast<std::size_t>(end - exec - 1));
  append(findings, check_segment_text(requoted_line(words), StdinSource{}, state));
  return findings;
}

// The program a script's first line names ("#!/bin/sh", "#!/usr/bin/env -S python3 -u"); empty
// for a script without one.
std::string shebang_program(std::string_view text) {
  if (!text.starts_with("#!")) return {};
  std::string_view line = text.substr(2, text.find('\n') == std::string_view::npos ? text.npos : text.find('\n') - 2);
  std::vector<std::string_view> words;
  while (!line.empty()) {
    line = trim_unicode_start(line);
    const std::size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    if (end > 0) words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (words.empty()) return {};
  std::size_t at = 0;
  if (base_name(words[0]) == "env") {
    at = 1;
    while (at < words.size() && (words[at].starts_with('-') || parse_assignment(words[at]))) ++at;
  }
  return at < words.size() ? unicode_lower(base_name(words[at])) : std::string();
}

} // namespace

std::string requote_word(std::string_view word) {
  bool plain = true;
  for (std::size_t at = 0; at < word.size() && plain;) {
    const auto decoded = utf8_decode(word, at);
    const char32_t c = decoded ? decoded->code_point : static_cast<unsigned char>(word[at]);
    if (is_unicode_space(c) || std::u32string_view(U"'\"\\$`;&|<>()").find(c) != std::u32string_view::npos) plain = false;
    at += decoded ? decoded->length : 1;
  }
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::size_t> find_cmd_switch(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() == 2 && arg[0] == '/' && (arg[1] == 'c' || arg[1] == 'C' || arg[1] == 'k' || arg[1] == 'K')) return i;
  }
  return std::nullopt;
}

Findings check_words_after(std::span<const std::string> args, std::size_t index, const ShellState& state) {
  std::string text;
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += args[i];
  }
  return check_command(text, child_shell_state(state));
}

namespace {

// What the command line itself wrote to the file before running it, when it did.
const std::optional<std::string>* written_earlier(const ShellState& state, const std::filesystem::path& path) {
  if (!state.written) return nullptr;
  const auto found = state.written->files.find(path.native());
  return found == state.written->files.end() ? nullptr : &found->second;
}

} // namespace

std::optional<std::string> read_script_file(const ShellState& state, std::string_view word) {
  if (expand_vars(state, word).find('$') != std::string::npos) return std::nullopt;
  const std::filesystem::path path = resolve_shell_path(state, word);
  if (const auto* written = written_earlier(state, path)) return *written;
  if (!state.project->is_local()) return std::nullopt;
  // Non-blocking, so that a named pipe does not hold the guard up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kScriptLimit)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  const auto fill_to = [&](std::size_t end) {
    while (filled < end) {
      const ssize_t got = ::read(fd.get(), bytes.data() + filled, end - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    return true;
  };
  // A program's binary shows itself in its first bytes; only text is read whole.
  const std::size_t head = std::min<std::size_t>(bytes.size(), 8192);
  if (!fill_to(head) || bytes.find('\0', 0) < head) return std::nullopt;
  fill_to(bytes.size());
  bytes.resize(filled);
  auto text = tools::decode_text_file(path, bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Findings check_script_file(std::string_view word, const ShellState& state) {
  if (expand_vars(state, word).find('$') == std::string::npos) {
    const auto* written = written_earlier(state, resolve_shell_path(state, word));
    if (written && !*written) return {"запуск скрипта, записанного этой же командой (" + std::string(word) + ")"};
  }
  const auto text = read_script_file(state, word);
  if (!text) return {};
  const std::string program = shebang_program(*text);
  if (program.empty() || is_one_of(std::string_view(program), kShells))
    return check_command(*text, child_shell_state(state));
  if (auto finding = interpreter_script_finding(program, *text)) return {std::move(*finding)};
  return {};
}

Findings check_program(std::string_view name, std::span<const std::string> args, const StdinSource& stdin_source,
                       const ShellState& state) {
  if (is_one_of(name, kShells)) return shell_rule(args, stdin_source, state);
  if (name == "source" || name == ".") {
    if (args.empty()) return {};
    if (auto streamed = streamed_script(args.front(), stdin_source, state)) return std::move(*streamed);
    return check_script_file(args.front(), state);
  }
  if (name == "eval") {
    std::string text;
    for (const std::string& arg : args) {
      if (!text.empty()) text += ' ';
      text += arg;
    }
    // eval reads its words again as a command line once the shell has expanded them.
    return check_command(expand_known_text(state, text), child_shell_state(state));
  }
  if (name == "cmd") {
    const auto index = find_cmd_switch(args);
    return index ? check_words_after(args, *index, state) : Findings{};
  }
  if (name == "pwsh" || name == "powershell") {
    const auto command = option_value(args, {"-Command", "-command", "-c"});
    return command ? check_command(*command, child_shell_state(state)) : Findings{};
  }
  if (name == "script") return script_rule(args, state);
  if (name == "xargs") return xargs_rule(args, state);
  if (name == "find" || name == "fd" || name == "fdfind") return find_rule(args, state);

  if (name == "make" || name == "gmake") {
    Findings streamed = check_streamed_makefiles(args, stdin_source, state);
    if (!streamed.empty()) return streamed;
  }

  Findings findings;
  if (auto finding = classify_command(name, args, stdin_source, state)) findings.push_back(std::move(*finding));
  // Commands that the program's options name, fed what the program feeds them.
  for (OptionCommand& command : option_commands(name, args))
    append(findings, check_segment_text(std::move(command.text), StdinSource{command.stdin, {}}, state));
  if (findings.empty()) return findings;
  if (is_one_of(name, kAdminWrappers)) {
    const auto wrapped = admin_wrapped_command(name, args);
    // The program that a wrapper runs reads the wrapper's standard input (curl … | sudo bash);
    // runas is given a command line of its own.
    if (wrapped && name == "runas") append(findings, check_command(*wrapped, child_shell_state(state)));
    else if (wrapped) append(findings, check_segment_text(*wrapped, stdin_source, state));
  }
  return findings;
}

} // namespace velmo::guard

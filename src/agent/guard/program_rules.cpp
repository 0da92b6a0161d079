#include "agent/guard/program_rules.hpp"

#include "agent/guard/classifier.hpp"
#include "agent/guard/classifier_rules.hpp"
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

Findings shell_rule(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) return {};
    if (arg.size() > 1 && arg.front() == '-' && !arg.starts_with("--") && arg.find('c', 1) != std::string::npos) {
      if (i + 1 >= args.size()) return {};
      return check_command(args[i + 1], child_shell_state(state));
    }
    if (arg == "-s") break;
    if (arg.front() == '-') continue;
    if (is_process_substitution(arg)) return {GuardFinding(kStreamedScript)};
    // bash /dev/stdin reads its script on standard input, as bash -s does.
    if (names_standard_input(expand_vars(state, arg))) break;
    return check_script_file(arg, state);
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
    // -L, -H and -follow go through a start path that is a link, as a trailing "/" does.
    const bool follows = has_any_of(args, {"-L", "-H", "-follow"});
    const bool scratch_only =
        !start_paths.empty() && std::all_of(start_paths.begin(), start_paths.end(), [&](const std::string& path) {
          return is_temp_scratch_target(state, follows && !path.ends_with('/') ? path + "/" : path);
        });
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

// A compiled program rather than a script, as bash tells them apart before running a file: an ELF
// header, or a zero byte in the first line (the first two after "#!") among the first 80 bytes.
bool is_binary_program(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, 80);
  if (sample.starts_with("\x7f" "ELF")) return true;
  int lines = sample.starts_with("#!") ? 2 : 1;
  for (const char c : sample) {
    if (c == '\n' && --lines == 0) return false;
    if (c == '\0') return true;
  }
  return false;
}

// What the command line itself wrote to the file before running it, when it did.
const std::optional<std::string>* written_earlier(const ShellState& state, const std::filesystem::path& path) {
  if (!state.written) return nullptr;
  const auto found = state.written->files.find(path.native());
  return found == state.written->files.end() ? nullptr : &found->second;
}

} // namespace

ScriptFile read_script_file(const ShellState& state, std::string_view word) {
  const std::string expanded = expand_vars(state, trim_unicode(word));
  if (expanded.find('$') != std::string::npos) return {};
  if (names_descriptor(expanded)) return {ScriptFile::Kind::stream};
  const std::filesystem::path path = resolve_shell_path(state, word);
  if (const auto* written = written_earlier(state, path)) {
    if (!*written) return {ScriptFile::Kind::written};
    return {ScriptFile::Kind::text, **written};
  }
  if (!state.project->is_local()) return {};
  // Non-blocking, so that a named pipe does not hold the guard up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  // A pipe or a socket delivers a text that the guard cannot read ahead of the shell.
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return {ScriptFile::Kind::unreadable};
  if (!S_ISREG(info.st_mode)) return {};
  if (static_cast<std::size_t>(info.st_size) > kScriptLimit) return {ScriptFile::Kind::unreadable};
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  if (is_binary_program(bytes)) return {ScriptFile::Kind::binary};
  ScriptFile script{ScriptFile::Kind::text};
  if (bytes.starts_with(tools::kByteOrderMark)) bytes.erase(0, tools::kByteOrderMark.size());
  // The shells read past zero bytes as if they were not there.
  script.had_zero_bytes = std::erase(bytes, '\0') > 0;
  script.text = utf8_lossy(bytes);
  return script;
}

std::optional<GuardFinding> unknown_script_finding(const ScriptFile& script, std::string_view word) {
  switch (script.kind) {
    case ScriptFile::Kind::written:
      return "запуск скрипта, записанного этой же командой (" + std::string(word) + ")";
    case ScriptFile::Kind::unreadable:
    case ScriptFile::Kind::binary:
      return "запуск непроверяемого скрипта (" + std::string(word) + ")";
    case ScriptFile::Kind::text:
      // A script with zero bytes is not plain program text to any interpreter but a shell.
      if (script.had_zero_bytes) return "запуск непроверяемого скрипта (" + std::string(word) + ")";
      return std::nullopt;
    case ScriptFile::Kind::none:
    case ScriptFile::Kind::stream:
      break;
  }
  return std::nullopt;
}

bool names_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return true;
  for (const std::string_view folder : {"/dev/fd/"sv, "/proc/self/fd/"sv, "/proc/thread-self/fd/"sv}) {
    if (!path.starts_with(folder)) continue;
    const std::string_view number = path.substr(folder.size());
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool names_standard_input(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0" || path == "/proc/thread-self/fd/0";
}

Findings check_script_file(std::string_view word, const ShellState& state) {
  const ScriptFile script = read_script_file(state, word);
  if (script.kind == ScriptFile::Kind::stream) return {GuardFinding(kStreamedScript)};
  // A compiled program runs as itself; the shells refuse anything else that looks binary.
  if (script.kind == ScriptFile::Kind::binary) return {};
  if (script.kind != ScriptFile::Kind::text) {
    if (auto finding = unknown_script_finding(script, word)) return {std::move(*finding)};
    return {};
  }
  const std::string program = shebang_program(script.text);
  if (program.empty() || is_one_of(std::string_view(program), kShells))
    return check_command(script.text, child_shell_state(state));
  if (auto finding = unknown_script_finding(script, word)) return {std::move(*finding)};
  if (auto finding = interpreter_script_finding(program, script.text)) return {std::move(*finding)};
  return {};
}

Findings check_program(std::string_view name, std::span<const std::string> args, const StdinSource& stdin_source,
                       const ShellState& state) {
  if (is_one_of(name, kShells)) return shell_rule(args, stdin_source, state);
  if (name == "source" || name == ".") {
    if (args.empty()) return {};
    if (is_process_substitution(args.front())) return {GuardFinding(kStreamedScript)};
    if (names_standard_input(expand_vars(state, args.front())))
      return shell_rule(std::span<const std::string>(), stdin_source, state);
    return check_script_file(args.front(), state);
  }
  if (name == "eval") {
    std::string text;
    for (const std::string& arg : args) {
      if (!text.empty()) text += ' ';
      text += arg;
    }
    return check_command(text, child_shell_state(state));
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

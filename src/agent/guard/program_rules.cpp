#include "agent/guard/program_rules.hpp"

#include "agent/guard/classifier.hpp"
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/command_runners.hpp"
#include "agent/guard/curl_config.hpp"
#include "agent/guard/hidden_commands.hpp"
#include "agent/guard/input_runners.hpp"
#include "agent/guard/makefile_streams.hpp"
#include "agent/guard/option_commands.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/text_file.hpp"
#include "common/shell_quote.hpp"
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
constexpr std::array kFindExecOptions = {"-exec"sv, "-execdir"sv, "-ok"sv, "-okdir"sv,
                                         "-x"sv,    "-X"sv,       "--exec"sv, "--exec-batch"sv};
constexpr std::array kAdminWrappers = {"sudo"sv, "doas"sv, "su"sv, "pkexec"sv, "runas"sv};
constexpr std::size_t kScriptLimit = 1 << 20;

constexpr std::string_view kStreamedScript = "запуск скрипта из потока (… | sh)";
// What an ssh command that carries another program's connection says of itself.
constexpr std::string_view kSshConnection = "подключение к другому компьютеру (ssh)";

// <(…): a script read from another command's output.
bool is_process_substitution(std::string_view word) { return word.starts_with("<(") || word.starts_with(">("); }

bool is_command_end(std::string_view word) { return word == ";" || word == "\\;" || word == "+"; }

void append(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Findings check_segment_text(std::string text, StdinSource stdin_source, const ShellState& state) {
  ShellState child = child_shell_state(state);
  return check_segment(Segment{std::move(text), std::nullopt, false, false}, stdin_source, child);
}

// What a shell runs from its standard input: the text when the line spells it out, a stream's
// finding when it is another command's output.
Findings script_from_stdin(const StdinSource& stdin_source, const ShellState& state) {
  switch (stdin_source.kind) {
    case StdinSource::Kind::piped:
      return {GuardFinding(kStreamedScript)};
    case StdinSource::Kind::text:
      return check_command(stdin_source.text, child_shell_state(state));
    case StdinSource::Kind::file:
      // bash < f reads f as its script, as bash f does.
      if (stdin_source.text.empty()) return {};
      return check_script_file(stdin_source.text, state);
    default:
      return {};
  }
}

// A script that a shell or `source` reads from a stream: /dev/stdin (the command's standard
// input) or a process substitution <(…) whose output the line may spell out. None for a file
// (other descriptors are streams to check_script_file).
std::optional<Findings> streamed_script(std::string_view word, const StdinSource& stdin_source, const ShellState& state) {
  if (names_standard_input(expand_vars(state, word))) return script_from_stdin(stdin_source, state);
  if (!is_process_substitution(word)) return std::nullopt;
  const StdinSource stream = input_stream(state, word);
  if (stream.kind == StdinSource::Kind::text) return check_command(stream.text, child_shell_state(state));
  return Findings{GuardFinding(kStreamedScript)};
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
  return script_from_stdin(stdin_source, state);
}

// at and batch run the commands of -f FILE, else of their standard input, later; -l, -c, -d and
// -r only list, show or remove jobs.
Findings at_rule(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg.front() != '-') continue;
    for (std::size_t letter = 1; letter < arg.size(); ++letter) {
      const char c = arg[letter];
      if (c == 'l' || c == 'c' || c == 'd' || c == 'r') return {};
      if (c != 'f' && c != 'q' && c != 't') continue;
      const std::string value = letter + 1 < arg.size() ? std::string(arg.substr(letter + 1))
                                : i + 1 < args.size()   ? args[++i]
                                                        : std::string();
      if (c == 'f' && !value.empty()) return check_script_file(value, state);
      break;
    }
  }
  return script_from_stdin(stdin_source, state);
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

// The first of the files a program writes that holds secrets or lies outside the project.
std::optional<GuardFinding> written_file_finding(const ShellState& state, std::span<const std::string_view> files) {
  for (const std::string_view file : files) {
    if (is_secret_target(state, file)) return "запись в файл с секретами (" + std::string(file) + ")";
    if (is_outside_write_target(state, file)) return "запись за пределами папки проекта (" + std::string(file) + ")";
  }
  return std::nullopt;
}

// The files that a program's options write (sort -o, curl -D, git diff --output…) and that sudo -e
// edits: the first that holds secrets or lies outside the project is a finding.
void add_written_files(Findings& findings, std::string_view name, std::span<const std::string> args,
                       const ShellState& state) {
  std::vector<std::string> files = option_writes(name, args);
  if (is_one_of(name, {"sudo"sv, "sudoedit"sv})) {
    std::vector<std::string> edited = admin_edited_files(name, args);
    files.insert(files.end(), edited.begin(), edited.end());
  }
  const std::vector<std::string_view> views(files.begin(), files.end());
  if (auto finding = written_file_finding(state, views)) findings.push_back(std::move(*finding));
}

// sshpass runs the command after its options (-p PASSWORD, -f FILE, -d FD, -P PROMPT, -e, -v).
std::optional<std::string> sshpass_command(std::span<const std::string> args) {
  std::size_t at = 0;
  for (; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    if (arg == "--") {
      ++at;
      break;
    }
    if (arg.size() < 2 || arg.front() != '-') break;
    if (arg.size() == 2 && std::string_view("fdpP").find(arg[1]) != std::string_view::npos) ++at;
  }
  if (at >= args.size()) return std::nullopt;
  return join_words(args.subspan(at), true);
}

// find's options before its start paths: -H, -L, -P, -D debugopts, -Olevel.
std::size_t find_start_paths_at(std::span<const std::string> args) {
  std::size_t at = 0;
  while (at < args.size() && (args[at] == "-H" || args[at] == "-L" || args[at] == "-P" || args[at].starts_with("-O") ||
                              args[at] == "-D"))
    at += args[at] == "-D" ? 2 : 1;
  return std::min(at, args.size());
}

// The start paths of a find call ("." when it names none).
std::vector<std::string> find_start_paths(std::span<const std::string> args) {
  std::vector<std::string> paths;
  for (std::size_t at = find_start_paths_at(args); at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg.starts_with('-') || arg == "!" || arg == "(") break;
    paths.push_back(arg);
  }
  if (paths.empty()) paths.emplace_back(".");
  return paths;
}

// Start paths of find that fill {} one command each; the others fill one command together.
constexpr std::size_t kFilledStartPaths = 16;

void fill_braces(std::string& word, std::string_view path) {
  for (std::size_t brace = word.find("{}"); brace != std::string::npos; brace = word.find("{}", brace + path.size()))
    word.replace(brace, 2, path);
}

// The commands of every -exec, -execdir, -ok, -okdir (and fd's -x, -X): find fills {} with each
// file it finds, which lies below a start path, so the start path stands for it here.
Findings find_exec_findings(std::string_view name, std::span<const std::string> args, const ShellState& state) {
  Findings findings;
  const bool fills_braces = name == "find";
  const std::vector<std::string> starts = fills_braces ? find_start_paths(args) : std::vector<std::string>{};
  for (std::size_t at = 0; at < args.size(); ++at) {
    if (!is_one_of(std::string_view(args[at]), kFindExecOptions)) continue;
    const std::size_t first = at + 1;
    std::size_t end = first;
    while (end < args.size() && !is_command_end(args[end])) ++end;
    const auto words = args.subspan(first, end - first);
    at = end;
    if (words.empty()) continue;
    if (!fills_braces) {
      append(findings, check_segment_text(join_words(words, true), StdinSource{}, state));
      continue;
    }
    const std::size_t one_by_one = std::min(starts.size(), kFilledStartPaths);
    for (std::size_t i = 0; i < one_by_one; ++i) {
      std::vector<std::string> filled(words.begin(), words.end());
      for (std::string& word : filled) fill_braces(word, starts[i]);
      append(findings, check_segment_text(join_words(filled, true), StdinSource{}, state));
    }
    if (one_by_one == starts.size()) continue;
    // The other start paths together, as -exec … {} + passes them: each one a word of its own
    // where {} stands alone.
    std::vector<std::string> filled;
    for (const std::string& word : words) {
      if (word == "{}") {
        filled.insert(filled.end(), starts.begin() + static_cast<std::ptrdiff_t>(one_by_one), starts.end());
        continue;
      }
      filled.push_back(word);
      fill_braces(filled.back(), starts[one_by_one]);
    }
    append(findings, check_segment_text(join_words(filled, true), StdinSource{}, state));
  }
  return findings;
}

// The files that find's -fprint, -fprint0, -fprintf and -fls write.
std::optional<GuardFinding> find_written_file_finding(std::span<const std::string> args, const ShellState& state) {
  std::vector<std::string_view> files;
  for (std::size_t at = 0; at + 1 < args.size(); ++at)
    if (is_one_of(std::string_view(args[at]), {"-fprint", "-fprint0", "-fprintf", "-fls"})) files.push_back(args[++at]);
  return written_file_finding(state, files);
}

Findings find_rule(std::string_view name, std::span<const std::string> args, const ShellState& state) {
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
  append(findings, find_exec_findings(name, args, state));
  if (auto written = find_written_file_finding(args, state)) findings.push_back(std::move(*written));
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
  return plain ? std::string(word) : shell_quote(word);
}

std::string join_words(std::span<const std::string> words, bool requote) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += requote ? requote_word(word) : word;
  }
  return text;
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

std::span<const std::string_view> known_program_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all = classifier_program_names();
    for (const std::string_view name : runner_names()) all.push_back(name);
    all.insert(all.end(), kShells.begin(), kShells.end());
    for (const std::string_view name : {"source"sv, "eval"sv, "cmd"sv, "pwsh"sv, "powershell"sv, "script"sv, "xargs"sv,
                                        "parallel"sv, "find"sv, "fd"sv, "fdfind"sv, "make"sv, "gmake"sv, "sshpass"sv})
      all.push_back(name);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return names;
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
  if (name == "script") {
    Findings findings = script_rule(args, state);
    add_written_files(findings, name, args, state);
    return findings;
  }
  if (name == "at" || name == "batch") return at_rule(args, stdin_source, state);
  if (name == "xargs") return check_xargs(args, stdin_source, state);
  if (name == "parallel") return check_parallel(args, stdin_source, state);
  if (name == "find" || name == "fd" || name == "fdfind") return find_rule(name, args, state);

  if (name == "make" || name == "gmake") {
    Findings streamed = check_streamed_makefiles(args, stdin_source, state);
    if (!streamed.empty()) return streamed;
  }

  // curl's config files hold more of its options.
  std::vector<std::string> with_config;
  if (name == "curl") {
    std::vector<std::string> added = curl_config_args(args, stdin_source, state);
    if (!added.empty()) {
      with_config.assign(args.begin(), args.end());
      with_config.insert(with_config.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      args = with_config;
    }
  }
  Findings findings;
  if (auto finding = classify_command(name, args, stdin_source, state)) findings.push_back(std::move(*finding));
  // Commands that the program's options name, fed what the program feeds them.
  for (OptionCommand& command : option_commands(name, args)) {
    Findings found = check_segment_text(std::move(command.text), StdinSource{command.stdin, {}}, state);
    if (command.transport) std::erase(found, GuardFinding(kSshConnection));
    append(findings, std::move(found));
  }
  for (GuardFinding& finding : check_hidden_commands(name, args, stdin_source, state))
    if (std::find(findings.begin(), findings.end(), finding) == findings.end()) findings.push_back(std::move(finding));
  add_written_files(findings, name, args, state);
  if (name == "sshpass")
    if (auto command = sshpass_command(args)) append(findings, check_segment_text(*command, stdin_source, state));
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

#include "agent/guard/hidden_commands.hpp"

#include "agent/guard/classifier.hpp"
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/ex_commands.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace hidden_commands_detail {
namespace {

using namespace std::string_view_literals;

// Code longer than this is not searched for commands: the rules' own finding stands for it.
constexpr std::size_t kCodeLimit = 64 * 1024;

struct Token {
  enum class Kind { literal, command, word, punct };
  Kind kind;
  std::string text;
};

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '$' || c == '-'; }

// Whether backticks (and qx, %x) run a command in the language rather than quote a text.
bool backticks_run(CodeLanguage language) {
  return language == CodeLanguage::perl || language == CodeLanguage::ruby || language == CodeLanguage::php;
}

bool line_comment_at(std::string_view code, std::size_t at, CodeLanguage language) {
  switch (language) {
    case CodeLanguage::python:
    case CodeLanguage::perl:
    case CodeLanguage::ruby:
    case CodeLanguage::awk:
      return code[at] == '#';
    case CodeLanguage::elisp:
      return code[at] == ';';
    case CodeLanguage::lua:
      return code.substr(at).starts_with("--");
    case CodeLanguage::javascript:
    case CodeLanguage::php:
      return code.substr(at).starts_with("//") || (language == CodeLanguage::php && code[at] == '#');
  }
  return false;
}

char unescaped(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    default:
      return c;
  }
}

// A quoted text from `at` (on its opening quote, a tripled one included) to its closing quote;
// `at` ends after it. Escapes are read as the C-like languages read them.
std::string read_quoted(std::string_view code, std::size_t& at, std::string_view close) {
  at += close.size();
  std::string text;
  while (at < code.size() && !code.substr(at).starts_with(close)) {
    if (code[at] == '\\' && at + 1 < code.size() && close != "'"sv) {
      text += unescaped(code[at + 1]);
      at += 2;
      continue;
    }
    text += code[at++];
  }
  at = std::min(code.size(), at + close.size());
  return text;
}

// qx(…), qx{…}, %x(…), %x{…}: a command between brackets.
std::optional<std::string> read_bracketed_command(std::string_view code, std::size_t& at) {
  const std::string_view rest = code.substr(at);
  if (!(rest.starts_with("qx") || rest.starts_with("%x")) || rest.size() < 3) return std::nullopt;
  const char open = rest[2];
  const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : '\0';
  if (close == '\0') return std::nullopt;
  const std::size_t end = rest.find(close, 3);
  if (end == std::string_view::npos) return std::nullopt;
  at += end + 1;
  return std::string(rest.substr(3, end - 3));
}

std::vector<Token> tokens_of(std::string_view code, CodeLanguage language) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < code.size()) {
    const char c = code[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else if (line_comment_at(code, at, language)) {
      while (at < code.size() && code[at] != '\n') ++at;
    } else if (c == '`') {
      std::string text = read_quoted(code, at, "`");
      tokens.push_back({backticks_run(language) ? Token::Kind::command : Token::Kind::literal, std::move(text)});
    } else if (c == '"' || c == '\'') {
      const bool tripled = language == CodeLanguage::python && code.substr(at, 3) == std::string(3, c);
      std::string text = read_quoted(code, at, tripled ? code.substr(at, 3) : code.substr(at, 1));
      tokens.push_back({Token::Kind::literal, std::move(text)});
    } else if (backticks_run(language) && (c == 'q' || c == '%')) {
      if (auto command = read_bracketed_command(code, at)) {
        tokens.push_back({Token::Kind::command, std::move(*command)});
        continue;
      }
      tokens.push_back({Token::Kind::punct, std::string(1, c)});
      ++at;
    } else if (is_word_char(c)) {
      const std::size_t start = at;
      while (at < code.size() && is_word_char(code[at])) ++at;
      const std::string_view word = code.substr(start, at - start);
      // Python's string prefixes (r"…", b'…', f"…") belong to the literal after them.
      const bool prefix = language == CodeLanguage::python && word.size() <= 2 && at < code.size() &&
                          (code[at] == '"' || code[at] == '\'') &&
                          word.find_first_not_of("rRbBfFuU") == std::string_view::npos;
      if (!prefix) tokens.push_back({Token::Kind::word, std::string(word)});
    } else {
      tokens.push_back({Token::Kind::punct, std::string(1, c)});
      ++at;
    }
  }
  return tokens;
}

// The functions of each language that hand a command to the system's shell or start a program.
std::span<const std::string_view> command_calls(CodeLanguage language) {
  static constexpr std::array kPython = {"system"sv,       "popen"sv, "run"sv,       "call"sv,           "check_call"sv,
                                         "check_output"sv, "Popen"sv, "getoutput"sv, "getstatusoutput"sv};
  static constexpr std::array kJavascript = {"exec"sv,      "execSync"sv, "spawn"sv,
                                             "spawnSync"sv, "execFile"sv, "execFileSync"sv};
  static constexpr std::array kPerl = {"system"sv, "exec"sv};
  static constexpr std::array kRuby = {"system"sv,    "exec"sv,     "spawn"sv,  "popen"sv, "capture2"sv,
                                       "capture2e"sv, "capture3"sv, "popen2"sv, "popen3"sv};
  static constexpr std::array kPhp = {"system"sv, "exec"sv, "shell_exec"sv, "passthru"sv, "popen"sv, "proc_open"sv};
  static constexpr std::array kLua = {"execute"sv, "popen"sv};
  static constexpr std::array kAwk = {"system"sv};
  static constexpr std::array kElisp = {"shell-command"sv,
                                        "shell-command-to-string"sv,
                                        "async-shell-command"sv,
                                        "call-process-shell-command"sv,
                                        "start-process-shell-command"sv,
                                        "call-process"sv,
                                        "start-process"sv,
                                        "process-lines"sv};
  switch (language) {
    case CodeLanguage::python:
      return kPython;
    case CodeLanguage::javascript:
      return kJavascript;
    case CodeLanguage::perl:
      return kPerl;
    case CodeLanguage::ruby:
      return kRuby;
    case CodeLanguage::php:
      return kPhp;
    case CodeLanguage::lua:
      return kLua;
    case CodeLanguage::awk:
      return kAwk;
    case CodeLanguage::elisp:
      return kElisp;
  }
  return {};
}

// The name a call is made by: the last part of a dotted name (os.system, child_process.execSync).
std::string_view called_name(std::string_view word) {
  const std::size_t dot = word.rfind('.');
  return dot == std::string_view::npos ? word : word.substr(dot + 1);
}

bool is_shell_name(std::string_view word) {
  return is_one_of(word, {"sh"sv, "bash"sv, "dash"sv, "zsh"sv, "ksh"sv, "/bin/sh"sv, "/bin/bash"sv, "/bin/dash"sv});
}

// The literal arguments of a call from `at` (the token after its name or its opening
// parenthesis), up to the first argument that is not a literal or a list of literals. Elisp's
// call-process and start-process take a buffer and other arguments between the program and its
// arguments, so for them every literal up to the closing parenthesis counts.
std::optional<std::string> call_command(std::span<const Token> tokens, std::size_t at, bool skip_others) {
  std::vector<std::string> literals;
  bool listed = false;
  int depth = 0;
  for (; at < tokens.size(); ++at) {
    const Token& token = tokens[at];
    if (token.kind == Token::Kind::literal) {
      literals.push_back(token.text);
      continue;
    }
    if (token.kind == Token::Kind::punct && (token.text == "[" || token.text == "{")) {
      listed = true;
      ++depth;
      continue;
    }
    if (token.kind == Token::Kind::punct && (token.text == "]" || token.text == "}") && depth > 0) {
      --depth;
      continue;
    }
    if (token.kind == Token::Kind::punct && token.text == ",") continue;
    if (token.kind == Token::Kind::punct && token.text == ")") break;
    if (!skip_others) break;
  }
  if (literals.empty()) return std::nullopt;
  if (literals.size() == 1 && !listed) return std::move(literals.front());
  // An argument list reaches the program as it stands: no shell expands a ~ in it.
  std::string line;
  for (const std::string& literal : literals) {
    const bool tilde = literal.starts_with('~') && literal.find('\'') == std::string::npos;
    line += (line.empty() ? "" : " ") + (tilde ? "'" + literal + "'" : requote_word(literal));
  }
  return line;
}

bool is_punct(std::span<const Token> tokens, std::size_t at, std::string_view text) {
  return at < tokens.size() && tokens[at].kind == Token::Kind::punct && tokens[at].text == text;
}

bool is_literal(std::span<const Token> tokens, std::size_t at) {
  return at < tokens.size() && tokens[at].kind == Token::Kind::literal;
}

// awk's pipes: `"cmd" | getline`, `print … | "cmd"`; when the command is a shell, the literals
// that the print statement writes into it are its commands.
void add_awk_pipes(std::span<const Token> tokens, std::vector<std::string>& commands) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!is_punct(tokens, i, "|") || is_punct(tokens, i + 1, "|") || (i > 0 && is_punct(tokens, i - 1, "|"))) continue;
    const bool getline =
        i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::word && tokens[i + 1].text == "getline";
    if (getline && i > 0 && is_literal(tokens, i - 1)) {
      commands.push_back(tokens[i - 1].text);
      continue;
    }
    if (!is_literal(tokens, i + 1)) continue;
    const std::string& target = tokens[i + 1].text;
    commands.push_back(target);
    const std::size_t space = target.find(' ');
    if (!is_shell_name(std::string_view(target).substr(0, space))) continue;
    for (std::size_t back = i; back-- > 0;) {
      const Token& token = tokens[back];
      if (token.kind == Token::Kind::word && (token.text == "print" || token.text == "printf")) break;
      if (token.kind == Token::Kind::punct && (token.text == ";" || token.text == "{" || token.text == "}")) break;
      if (token.kind == Token::Kind::literal) commands.push_back(token.text);
    }
  }
}

std::optional<CodeLanguage> language_of(std::string_view name) {
  if (is_one_of(name, {"python"sv, "python2"sv, "python3"sv, "py"sv, "pypy"sv, "pypy3"sv}) ||
      (name.starts_with("python3.") && name.size() > 8))
    return CodeLanguage::python;
  if (is_one_of(name, {"node"sv, "nodejs"sv, "bun"sv, "deno"sv})) return CodeLanguage::javascript;
  if (name == "perl") return CodeLanguage::perl;
  if (name == "ruby") return CodeLanguage::ruby;
  if (name == "php") return CodeLanguage::php;
  if (name == "lua" || name == "luajit") return CodeLanguage::lua;
  if (is_one_of(name, {"awk"sv, "gawk"sv, "mawk"sv, "nawk"sv})) return CodeLanguage::awk;
  return std::nullopt;
}

// The code that an interpreter's options give on the command line, or its standard input's text
// when it runs that.
std::vector<std::string> interpreter_codes(std::string_view name, CodeLanguage language,
                                           std::span<const std::string> args, const StdinSource& stdin_source,
                                           const ShellState& state) {
  std::vector<std::string> codes;
  switch (language) {
    case CodeLanguage::python:
      codes = inline_code_texts(args, std::array{"-c"sv}, "c");
      break;
    case CodeLanguage::javascript:
      if (name == "deno") {
        if (args.size() >= 2 && args[0] == "eval") codes.push_back(args[1]);
      } else {
        codes = inline_code_texts(args, std::array{"-e"sv, "--eval"sv, "-p"sv, "--print"sv}, "ep");
      }
      break;
    case CodeLanguage::perl:
      codes = inline_code_texts(args, std::array{"-e"sv, "-E"sv}, "eE");
      break;
    case CodeLanguage::ruby:
    case CodeLanguage::lua:
      codes = inline_code_texts(args, std::array{"-e"sv}, "e");
      break;
    case CodeLanguage::php:
      codes = inline_code_texts(args, std::array{"-r"sv}, "r");
      break;
    case CodeLanguage::awk:
      if (auto program = awk_program_text(args, state)) codes.push_back(std::move(*program));
      break;
    case CodeLanguage::elisp:
      break;
  }
  const bool has_operand =
      std::any_of(args.begin(), args.end(), [](std::string_view arg) { return !arg.empty() && arg.front() != '-'; });
  if (codes.empty() && !has_operand && stdin_source.kind == StdinSource::Kind::text) codes.push_back(stdin_source.text);
  for (std::string& code : codes) code = expand_vars(state, code);
  return codes;
}

void append(Findings& findings, Findings more) {
  for (GuardFinding& finding : more)
    if (std::find(findings.begin(), findings.end(), finding) == findings.end()) findings.push_back(std::move(finding));
}

Findings check_lines(std::span<const std::string> lines, const ShellState& state) {
  Findings findings;
  for (const std::string& line : lines) append(findings, check_command(line, child_shell_state(state)));
  return findings;
}

Findings check_code(std::string_view code, CodeLanguage language, const ShellState& state) {
  if (code.size() > kCodeLimit) return {};
  // Commands and paths are spelled as literals (or qx, %x): code without a quote has none.
  if (code.find_first_of("'\"`") == std::string_view::npos && code.find("qx") == std::string_view::npos &&
      code.find("%x") == std::string_view::npos)
    return {};
  Findings findings = check_lines(spelled_commands(code, language), state);
  append(findings, secret_literals(code));
  return findings;
}

// npm pkg set scripts.NAME=COMMAND (also scripts[NAME]=…) and npm set-script NAME COMMAND: the
// command that the package's script will run.
std::vector<std::string> stored_scripts(std::span<const std::string> args) {
  std::vector<std::string> commands;
  const auto pkg = std::find(args.begin(), args.end(), "pkg");
  if (pkg != args.end() && pkg + 1 != args.end() && pkg[1] == "set") {
    for (auto arg = pkg + 2; arg != args.end(); ++arg) {
      const std::size_t equals = arg->find('=');
      if (equals != std::string::npos && (arg->starts_with("scripts.") || arg->starts_with("scripts[")))
        commands.push_back(arg->substr(equals + 1));
    }
  }
  const auto set_script = std::find(args.begin(), args.end(), "set-script");
  if (set_script != args.end() && args.end() - set_script >= 3) commands.push_back(set_script[2]);
  return commands;
}

// Deletion tools that a package runner fetches, as the shell command they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPackageCommands = {{
    {"rimraf", "rm -rf"},
    {"del-cli", "rm -rf"},
    {"del", "rm -rf"},
    {"trash-cli", "rm -rf"},
    {"trash", "rm -rf"},
    {"rm-cli", "rm -rf"},
}};

// The program of a package: "@scope/name@1.2" is name.
std::string package_program(std::string_view package) {
  if (package.starts_with('@')) {
    const std::size_t slash = package.find('/');
    package = slash == std::string_view::npos ? package.substr(1) : package.substr(slash + 1);
  }
  return std::string(package.substr(0, package.find('@')));
}

// The arguments that a package runner (npx, npm exec, pnpm dlx, yarn dlx, bunx, bun x) hands on:
// empty for a call that runs no package.
std::optional<std::span<const std::string>> package_runner_args(std::string_view name,
                                                                std::span<const std::string> args) {
  if (name == "npx" || name == "bunx") return args;
  const std::size_t sub = std::distance(
      args.begin(), std::find_if(args.begin(), args.end(), [](std::string_view arg) { return !arg.starts_with('-'); }));
  if (sub >= args.size()) return std::nullopt;
  const std::string_view subcommand = args[sub];
  const bool runs = (name == "npm" && (subcommand == "exec" || subcommand == "x")) ||
                    ((name == "pnpm" || name == "yarn") && subcommand == "dlx") || (name == "bun" && subcommand == "x");
  if (!runs) return std::nullopt;
  return args.subspan(sub + 1);
}

// The command line that a package runner starts: -c/--call's text, else the package's program
// (or the first word after the packages that -p names) with the words after it.
std::optional<std::string> package_runner_command(std::span<const std::string> args) {
  bool named_packages = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      args = args.subspan(i + 1);
      break;
    }
    if (arg == "-c" || arg == "--call") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (arg.starts_with("--call=")) return std::string(arg.substr(7));
    if (arg == "-p" || arg == "--package") {
      named_packages = true;
      ++i;
      continue;
    }
    if (arg.starts_with("--package=")) named_packages = true;
    if (arg.starts_with('-')) continue;
    args = args.subspan(i);
    break;
  }
  if (args.empty() || args.front().starts_with('-')) return std::nullopt;
  std::string program = named_packages ? args.front() : package_program(args.front());
  for (const auto& [package, command] : kPackageCommands)
    if (program == package) program = command;
  std::string line = program;
  for (const std::string& arg : args.subspan(1)) line += " " + requote_word(arg);
  return line;
}

constexpr std::array kAnsibleCommandModules = {"command"sv, "shell"sv, "raw"sv, "win_shell"sv, "win_command"sv};

// ansible's ad-hoc command: -a ARGS of the command, shell and raw modules (command when no -m is
// given), and the script of the script module.
std::optional<std::string> ansible_command(std::span<const std::string> args) {
  std::string module = "command";
  if (auto named = option_value(args, {"-m", "--module-name"})) module = std::move(*named);
  std::string_view bare = module;
  for (std::string_view prefix : {"ansible.builtin."sv, "ansible.windows."sv, "ansible.legacy."sv})
    if (bare.starts_with(prefix)) bare.remove_prefix(prefix.size());
  const auto arguments = option_value(args, {"-a", "--args"});
  if (!arguments) return std::nullopt;
  if (is_one_of(bare, kAnsibleCommandModules)) return arguments;
  if (bare == "script") return "sh " + *arguments;
  return std::nullopt;
}

// vim's -S and -u files: editor commands read when it starts.
Findings check_vim_files(std::span<const std::string> args, const ShellState& state) {
  Findings findings;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] != "-S" && args[i] != "-u") continue;
    const std::string& file = args[++i];
    if (is_one_of(std::string_view(file), {"NONE"sv, "NORC"sv, "DEFAULTS"sv})) continue;
    const ScriptFile script = read_script_file(state, file);
    if (auto unknown = unknown_script_finding(script, file)) findings.push_back(std::move(*unknown));
    if (script.kind != ScriptFile::Kind::text) continue;
    ExCommandUse use;
    std::string_view rest = script.text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      scan_ex_commands(rest.substr(0, end), use);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    append(findings, check_lines(use.shell_commands, state));
  }
  return findings;
}

constexpr std::array kElispDeletion = {"delete-file"sv, "delete-directory"sv, "move-file-to-trash"sv};

// emacs --eval CODE, -l/--load FILE, --script FILE: Lisp that runs when it starts.
Findings check_emacs(std::span<const std::string> args, const ShellState& state) {
  std::vector<std::string> codes;
  Findings findings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::string_view bare = arg.starts_with("--") ? arg.substr(1) : arg;
    const std::size_t equals = bare.find('=');
    const std::string_view option = bare.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(bare.substr(equals + 1));
    const bool eval = option == "-eval" || option == "-execute";
    const bool file = option == "-l" || option == "-load" || option == "-script" || option == "-x";
    if (!eval && !file) continue;
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) continue;
    if (eval) {
      codes.push_back(expand_vars(state, *value));
      continue;
    }
    const ScriptFile script = read_script_file(state, *value);
    if (auto unknown = unknown_script_finding(script, *value)) findings.push_back(std::move(*unknown));
    if (script.kind == ScriptFile::Kind::text) codes.push_back(script.text);
  }
  for (const std::string& code : codes) {
    if (contains_any(code, kElispDeletion)) append(findings, {GuardFinding("скрипт удаляет файлы")});
    append(findings, check_code(code, CodeLanguage::elisp, state));
  }
  return findings;
}

} // namespace
} // namespace hidden_commands_detail

// The detail names are brought in per function: a using-directive here would reach the files
// built after this one in the same unity unit.
std::vector<std::string> spelled_commands(std::string_view code, CodeLanguage language) {
  using namespace hidden_commands_detail;
  const std::vector<Token> tokens = tokens_of(code, language);
  const std::span<const std::string_view> calls = command_calls(language);
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::Kind::command) {
      commands.push_back(token.text);
      continue;
    }
    if (token.kind != Token::Kind::word || !is_one_of(called_name(token.text), calls)) continue;
    if (language == CodeLanguage::elisp) {
      // (shell-command "…"): the name follows the parenthesis.
      if (i == 0 || !is_punct(tokens, i - 1, "(")) continue;
      const bool program_call =
          token.text == "call-process" || token.text == "start-process" || token.text == "process-lines";
      if (auto command = call_command(tokens, i + 1, program_call)) commands.push_back(std::move(*command));
      continue;
    }
    // Perl and Ruby call without parentheses too: system "…".
    const std::size_t first = is_punct(tokens, i + 1, "(") ? i + 2 : i + 1;
    if (first == i + 1 && language != CodeLanguage::perl && language != CodeLanguage::ruby) continue;
    if (auto command = call_command(tokens, first, false)) commands.push_back(std::move(*command));
  }
  if (language == CodeLanguage::awk) add_awk_pipes(tokens, commands);
  return commands;
}

Findings secret_literals(std::string_view code) {
  using namespace hidden_commands_detail;
  Findings findings;
  if (code.size() > kCodeLimit) return findings;
  for (const Token& token : tokens_of(code, CodeLanguage::python)) {
    if (token.kind != Token::Kind::literal || token.text.find('\n') != std::string::npos) continue;
    // By its name only: following links on every literal of a long program costs a look at the
    // disk each, and the rules' own reading of the code stands beside this.
    if (!looks_like_path(token.text) || !is_secret_path(std::filesystem::path(token.text))) continue;
    append(findings, {fmt::format("работа с секретами ({})", token.text)});
  }
  return findings;
}

Findings check_hidden_commands(std::string_view name, std::span<const std::string> args,
                               const StdinSource& stdin_source, const ShellState& state) {
  using namespace hidden_commands_detail;
  if (name == "sed" || name == "gsed") {
    // Only the e command runs one; a script file (-f) may hold it.
    const bool may_run = std::any_of(args.begin(), args.end(), [](std::string_view arg) {
      return arg.find_first_of("ef") != std::string_view::npos;
    });
    return may_run ? check_lines(sed_commands(args, state), state) : Findings{};
  }
  if (name == "vim" || name == "vi" || name == "nvim" || name == "gvim") return check_vim_files(args, state);
  if (name == "emacs") return check_emacs(args, state);
  if (name == "ansible") {
    const auto command = ansible_command(args);
    return command ? check_command(*command, child_shell_state(state)) : Findings{};
  }
  Findings findings;
  if (is_one_of(name, {"npm"sv, "pnpm"sv, "yarn"sv, "bun"sv, "npx"sv, "bunx"sv})) {
    if (name == "npm") findings = check_lines(stored_scripts(args), state);
    if (const auto runner = package_runner_args(name, args))
      if (auto command = package_runner_command(*runner))
        append(findings, check_command(*command, child_shell_state(state)));
  }
  if (const auto language = language_of(name)) {
    for (const std::string& code : interpreter_codes(name, *language, args, stdin_source, state)) {
      // Code that also runs commands gets only that finding from its rule; what else it does
      // is a finding of its own.
      if (code.size() <= kCodeLimit) append(findings, script_text_findings(code));
      append(findings, check_code(code, *language, state));
    }
  }
  return findings;
}

} // namespace velmo::guard

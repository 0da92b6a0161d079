#include "agent/guard/segment_check.hpp"

#include "agent/guard/classifier.hpp"
#include "agent/guard/command_runners.hpp"
#include "agent/guard/device_paths.hpp"
#include "agent/guard/environment_setup.hpp"
#include "agent/guard/known_output.hpp"
#include "agent/guard/path_globs.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/run_environment.hpp"
#include "agent/guard/shell_blocks.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/shell_words.hpp"
#include "agent/guard/value_code.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/project_files.hpp"
#include "common/ascii.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

constexpr std::array kDeclarationWords = {"local"sv, "export"sv, "declare"sv, "typeset"sv, "readonly"sv};
constexpr std::array kPrefixWords = {"{"sv,    "!"sv,     "("sv,    "do"sv,      "if"sv,      "then"sv,
                                     "else"sv, "elif"sv,  "exec"sv, "time"sv,    "while"sv,   "until"sv,
                                     "nohup"sv, "noglob"sv, "command"sv, "builtin"sv, "unbuffer"sv, "coproc"sv};
// Prefix words that are also programs on disk, so that a path may name them (/usr/bin/nohup).
constexpr std::array kPrefixPrograms = {"exec"sv, "time"sv, "nohup"sv, "noglob"sv, "command"sv, "builtin"sv,
                                        "unbuffer"sv};
constexpr std::array kStopWords = {"}"sv,    ")"sv,     ":"sv,    "fi"sv,   ";;"sv,   "in"sv,    "for"sv,
                                   "set"sv,  "case"sv,  "done"sv, "esac"sv, "exit"sv, "true"sv,  "wait"sv,
                                   "trap"sv, "unset"sv, "shift"sv, "false"sv, "alias"sv, "select"sv, "return"sv};
constexpr std::array kFolderChangers = {"cd"sv, "pushd"sv, "chdir"sv, "set-location"sv};
constexpr std::array kSearchTools = {"rg"sv,  "ag"sv,   "jq"sv,  "yq"sv,   "ack"sv,   "sed"sv,
                                     "awk"sv, "grep"sv, "gsed"sv, "gawk"sv, "egrep"sv, "fgrep"sv};
constexpr std::array kNotFileOptions = {"--exclude"sv, "--include"sv, "--ignore"sv, "--glob"sv,        "--iglob"sv,
                                        "--filter"sv,  "-x"sv,        "-g"sv,       "--exclude-dir"sv, "--include-dir"sv};
constexpr std::array kDownloaders = {"curl"sv, "wget"sv, "http"sv, "iwr"sv, "irm"sv};

// The name a command word calls: its last path component, lower-cased, without ".exe".
std::string program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  std::string name = unicode_lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

void append_findings(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

struct Output {
  std::string target;
  bool append = false;     // >>
  bool read_write = false; // <>
};

struct Redirections {
  std::vector<std::string> arguments;
  std::vector<Output> outputs;
  std::vector<std::string> inputs;
  std::optional<std::string> here_string;
};

bool only_digits_and(std::string_view text, char other) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return (c >= '0' && c <= '9') || c == other; });
}

Redirections take_redirections(const std::vector<ShellWord>& words) {
  Redirections found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    const std::size_t op = word.text.find_first_of("<>");
    // <(…) and >(…) are process substitutions wherever they stand in a word (X=<(cmd), --f=<(cmd)).
    const bool process_substitution = op != std::string::npos && op + 1 < word.text.size() && word.text[op + 1] == '(';
    if (op == std::string::npos || process_substitution || (word.quoted && op >= word.quote_offset)) {
      found.arguments.push_back(word.text);
      continue;
    }
    const std::string_view before = std::string_view(word.text).substr(0, op);
    if (!before.empty() && !only_digits_and(before, '&')) found.arguments.emplace_back(before);
    std::string_view rest = std::string_view(word.text).substr(op);
    const auto next_word = [&]() -> std::optional<std::string> {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i].text;
    };
    if (rest.starts_with("<<<")) {
      rest.remove_prefix(3);
      found.here_string = rest.empty() ? next_word().value_or("") : std::string(rest);
    } else if (rest.starts_with("<<")) {
      rest.remove_prefix(2);
      while (rest.starts_with('-')) rest.remove_prefix(1);
      if (rest.empty()) next_word();
    } else if (rest.starts_with("<>")) {
      // Opened for reading and writing: the file is created, and what the command writes to
      // that descriptor goes into it.
      rest.remove_prefix(2);
      if (auto file = rest.empty() ? next_word() : std::optional<std::string>(rest)) {
        found.inputs.push_back(*file);
        found.outputs.push_back({std::move(*file), false, true});
      }
    } else if (rest.starts_with('<')) {
      rest.remove_prefix(1);
      if (auto file = rest.empty() ? next_word() : std::optional<std::string>(rest)) found.inputs.push_back(*file);
    } else {
      const bool append = rest.starts_with(">>");
      while (rest.starts_with('>')) rest.remove_prefix(1);
      while (rest.starts_with('|')) rest.remove_prefix(1);
      if (rest.starts_with('&')) {
        rest.remove_prefix(1);
        // ">& WORD" with a blank: the word is a descriptor to copy, or else a file for both outputs.
        const auto target = rest.empty() ? next_word() : std::optional<std::string>(rest);
        if (target && !target->empty() && !only_digits_and(*target, '-')) found.outputs.push_back({*target, append});
      } else if (auto target = rest.empty() ? next_word() : std::optional<std::string>(rest)) {
        found.outputs.push_back({std::move(*target), append});
      }
    }
  }
  return found;
}

// A word that holds an unquoted < or > after a quoted or expanded part ("a">>f, 'x'>f, $x>f) is
// cut there, as the shell cuts it: the operator and its target begin a word of their own. A word
// of plain digits before the operator stays with it: there they name a descriptor (2>f).
void cut_at_redirections(MarkedWord word, std::vector<ShellWord>& out) {
  const auto plain_operator = [&](std::size_t at) {
    const char c = word.text[at];
    if (!word.plain_at(at)) return false;
    if (c == '&') return at + 1 < word.text.size() && word.text[at + 1] == '>' && word.plain_at(at + 1);
    if (c != '<' && c != '>') return false;
    return at == 0 || !word.plain_at(at - 1) || std::string_view("<>&").find(word.text[at - 1]) == std::string_view::npos;
  };
  std::size_t start = 0;
  const auto emit = [&](std::size_t end) {
    const std::string_view marks = std::string_view(word.marks).substr(start, end - start);
    const std::size_t quoted_at = marks.find(kQuotedMark);
    const bool quoted = quoted_at != std::string_view::npos || (word.quoted && word.quote_offset >= start && word.quote_offset <= end);
    const std::size_t offset = quoted_at != std::string_view::npos ? quoted_at : (quoted ? word.quote_offset - start : 0);
    if (end > start || (quoted && start == 0)) out.push_back(ShellWord{word.text.substr(start, end - start), quoted, offset});
  };
  for (std::size_t at = 1; at < word.text.size(); ++at) {
    if (!plain_operator(at)) continue;
    const std::string_view before = std::string_view(word.text).substr(start, at - start);
    const bool descriptor = std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            std::string_view(word.marks).substr(start, at - start).find_first_not_of(kPlainMark) == std::string_view::npos;
    if (at == start || (descriptor && !before.empty())) continue;
    emit(at);
    start = at;
  }
  emit(word.text.size());
}

// Step 1: the words, with the parentheses and braces of a group taken off them: `(rm x)`,
// `if(rm x)`, `sh) <<< x`. A function's NAME ( ) stays one word, NAME().
std::vector<ShellWord> segment_words(std::string_view text) {
  std::vector<MarkedWord> marked = separate_parentheses(split_marked_words(text));
  const auto is_paren = [](const MarkedWord& word, char c) { return word.text.size() == 1 && word.text[0] == c && word.plain_at(0); };
  std::vector<MarkedWord> words;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (i + 2 < marked.size() && !is_paren(marked[i], '(') && !is_paren(marked[i], ')') && is_paren(marked[i + 1], '(') &&
        is_paren(marked[i + 2], ')')) {
      MarkedWord definition = std::move(marked[i]);
      definition.text += "()";
      definition.marks += "qq";
      words.push_back(std::move(definition));
      i += 2;
    } else if (!is_paren(marked[i], ')')) {
      words.push_back(std::move(marked[i]));
    }
  }
  if (!words.empty()) {
    MarkedWord& first = words.front();
    std::size_t strip = 0;
    while (strip < first.text.size() && (first.text[strip] == '(' || first.text[strip] == '{') && first.plain_at(strip)) ++strip;
    first.text.erase(0, strip);
    first.marks.erase(0, strip);
    if (first.quoted) first.quote_offset -= std::min(strip, first.quote_offset);
  }
  if (!words.empty()) {
    MarkedWord& last = words.back();
    // Only a plain closing brace without its opener in the word ends a group: {} (find, xargs)
    // and ${X} stay.
    const auto plain_count = [&](char c) {
      std::size_t count = 0;
      for (std::size_t at = 0; at < last.text.size(); ++at) count += last.text[at] == c && last.plain_at(at);
      return count;
    };
    while (!last.text.empty() && last.text.back() == '}' && last.plain_at(last.text.size() - 1) &&
           plain_count('}') > plain_count('{')) {
      last.text.pop_back();
      last.marks.pop_back();
    }
  }
  std::vector<ShellWord> out;
  for (MarkedWord& word : words) {
    if (word.text.empty() && !word.quoted) continue;
    if (word.text.find_first_of("<>") == std::string::npos) {
      out.push_back(ShellWord{std::move(word.text), word.quoted, word.quote_offset});
    } else {
      cut_at_redirections(std::move(word), out);
    }
  }
  return out;
}

// How many words at the start are keywords of a compound command ({, (, then, do, if, …).
std::size_t leading_keywords(std::span<const std::string> args) {
  static constexpr std::array kKeywords = {"{"sv, "("sv, "!"sv, "if"sv, "then"sv, "else"sv, "elif"sv,
                                           "while"sv, "until"sv, "do"sv, "time"sv};
  std::size_t count = 0;
  while (count < args.size() && is_one_of(std::string_view(args[count]), kKeywords)) ++count;
  return count;
}

bool only_assigns(std::span<const std::string> args) {
  const std::size_t start = !args.empty() && is_one_of(std::string_view(args[0]), kDeclarationWords) ? 1 : 0;
  for (std::size_t i = start; i < args.size(); ++i) {
    if (parse_assignment(args[i])) continue;
    if (start == 1 && args[i].starts_with('-')) continue;
    return false;
  }
  return true;
}

void store_assignments(std::span<const std::string> args, ShellState& state) {
  for (const std::string& arg : args) {
    if (auto assignment = parse_assignment(arg))
      state.variables[std::string(assignment->first)] = expand_vars_keeping_fallbacks(state, assignment->second);
  }
}

// The options of a prefix word (exec -a NAME, command -p, time -p, coproc NAME { … }): moves
// `at` past them. False when the command after them is not run (command -v only names it).
bool skip_prefix_options(std::string_view word, std::span<const std::string> args, std::size_t& at) {
  if (word == "coproc") {
    // coproc NAME { …; } and coproc NAME ( … ) name the coprocess; coproc CMD runs CMD.
    if (at + 1 < args.size() && (args[at + 1] == "{" || args[at + 1] == "(")) ++at;
    return true;
  }
  if (word != "exec" && word != "command" && word != "time" && word != "nohup") return true;
  while (at < args.size() && args[at].size() > 1 && args[at].front() == '-') {
    const std::string& option = args[at++];
    if (option == "--") break;
    if (word == "command" && option.find_first_of("vV") != std::string::npos) return false;
    if (word == "exec" && option.back() == 'a' && at < args.size()) ++at; // -a NAME
  }
  return true;
}

enum class Walk { command, stop, nested };

// `trap CMD SIGNAL…` and `alias NAME=CMD…` keep commands that the shell runs later.
Findings check_kept_commands(std::string_view word, std::span<const std::string> rest, const ShellState& state) {
  Findings findings;
  if (word == "trap" && !rest.empty() && !rest.front().starts_with('-'))
    append_findings(findings, check_command(rest.front(), child_shell_state(state)));
  if (word == "alias") {
    for (const std::string& arg : rest)
      if (auto assignment = parse_assignment(arg)) append_findings(findings, check_command(assignment->second, child_shell_state(state)));
  }
  return findings;
}

// The folder a runner starts its command in (env -C DIR), resolved from the one before it.
std::string runner_folder(const ShellState& state, const std::optional<std::string>& before, std::string_view word) {
  if (expand_vars(state, word).find('$') != std::string::npos) return "/?";
  ShellState there = child_shell_state(state);
  if (before) there.working_folder = before;
  return resolve_shell_path(there, word).native();
}

// Step 5: passes over assignments, keywords, function definitions and the programs that run the
// command after their options (command_runners) to the command word. A runner that hands its
// words to a shell (env -S, watch, flock -c) is checked here; one that starts the command in
// another folder leaves that folder in `run_folder`.
Walk find_command_word(std::span<const std::string> args, std::size_t& at, const ShellState& state, Findings& findings,
                       std::optional<std::string>& command_path, std::optional<std::string>& run_folder) {
  while (at < args.size()) {
    const std::string& word = args[at];
    if (auto assignment = parse_assignment(word)) {
      if (assignment->first == "PATH") command_path = expand_vars(state, assignment->second);
      ++at;
    } else if (state.functions.contains(word)) {
      return Walk::command; // a function the line defined, even under a builtin's name (:)
    } else if (auto run = read_runner_call(word, args.subspan(at + 1))) {
      if (run->line) {
        append_findings(findings, check_command(*run->line, child_shell_state(state)));
        return Walk::nested;
      }
      if (run->folder) run_folder = runner_folder(state, run_folder, *run->folder);
      at += 1 + run->command_at;
    } else if (is_one_of(std::string_view(word), kPrefixWords) ||
               (word.find('/') != std::string::npos && is_one_of(base_name(word), kPrefixPrograms))) {
      ++at;
      if (!skip_prefix_options(base_name(word), args, at)) return Walk::stop;
    } else if (is_one_of(std::string_view(word), kStopWords)) {
      append_findings(findings, check_kept_commands(word, args.subspan(at + 1), state));
      return Walk::stop;
    } else if (word == "function") {
      at += 2;
      if (at < args.size() && args[at] == "{") ++at;
    } else if (word.size() >= 2 && word.ends_with("()")) {
      ++at;
      if (at < args.size() && args[at] == "{") ++at;
    } else {
      return Walk::command;
    }
  }
  return Walk::stop;
}

// A word that is one command or process substitution: $(…), `…`, <(…), >(…).
bool is_substitution_word(std::string_view word) {
  if (word.starts_with('`')) return word.size() > 1 && word.find('`', 1) == word.size() - 1;
  if (!(word.starts_with("$(") || word.starts_with("<(") || word.starts_with(">(")) || !word.ends_with(')')) return false;
  return substitution_end(word, 1) + 1 == word.size();
}

// find's tests that match names against a pattern, and fd, whose first operand is a pattern:
// a pattern such as .env reads no file.
constexpr std::array kFindPatternTests = {"-name"sv,  "-iname"sv,  "-path"sv,  "-ipath"sv, "-wholename"sv,
                                          "-iwholename"sv, "-regex"sv, "-iregex"sv, "-lname"sv, "-ilname"sv};

bool is_pattern_test(std::string_view name, std::string_view option) {
  return name == "find" && is_one_of(option, kFindPatternTests);
}

// The paths that a git call prints or packs: both sides of diff --no-index, the path of a
// REV:PATH (or :PATH) that show and cat-file print, and what archive adds with --add-file or
// takes as its paths. Empty for the other subcommands, which show the repository's own history.
std::vector<std::string> git_printed_files(std::span<const std::string> args) {
  const Subcommand call = split_subcommand(args);
  std::vector<std::string> files;
  const auto take = [&](std::string_view word) { files.emplace_back(word); };
  if (call.name == "diff" && has_any_of(call.rest, {"--no-index"})) {
    for (std::string_view arg : call.rest)
      if (!arg.starts_with('-')) take(arg);
  } else if (call.name == "show" || call.name == "cat-file") {
    for (std::string_view arg : call.rest) {
      const std::size_t colon = arg.find(':');
      if (arg.starts_with('-') || colon == std::string_view::npos) continue;
      std::string_view path = arg.substr(colon + 1);
      // :0:path, :1:path…: a stage of the index.
      if (colon == 0 && path.size() > 2 && path[1] == ':' && path[0] >= '0' && path[0] <= '3') path.remove_prefix(2);
      take(path);
    }
  } else if (call.name == "archive") {
    for (std::size_t i = 0; i < call.rest.size(); ++i) {
      const std::string_view arg = call.rest[i];
      if (arg.starts_with("--add-file="))
        take(arg.substr(11));
      else if (arg == "--add-file" && i + 1 < call.rest.size())
        take(call.rest[++i]);
      else if (!arg.starts_with('-'))
        take(arg);
    }
  }
  return files;
}

std::optional<GuardFinding> secret_argument(std::string_view name, std::span<const std::string> args,
                                            const ShellState& state) {
  bool pattern_pending =
      (is_one_of(name, kSearchTools) || name == "fd" || name == "fdfind") && !has_pattern_option(args);
  const auto secret = [&](std::string_view value, std::string_view shown) -> std::optional<GuardFinding> {
    // Variables are read as their values: A=~/.ss B=h; cat $A$B reads ~/.ssh.
    const std::string expanded = expand_vars(state, value);
    // A pattern with an extension (*.p?m) names files as a path does.
    const bool path = looks_like_path(expanded) || (has_glob_characters(expanded) && expanded.find('.') != std::string::npos);
    if (path && is_secret_target(state, value)) return "работа с секретами (" + std::string(shown) + ")";
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A substitution whose output the line spells out gives the words of that output; another's
    // own reads were checked with its command.
    if (arg.find("$(") != std::string_view::npos || arg.find('`') != std::string_view::npos) {
      if (const auto output = expand_known_substitutions(state, arg)) {
        for (const ShellWord& word : split_words(*output))
          if (auto found = secret(word.text, arg)) return found;
      }
    }
    if (is_substitution_word(arg)) continue;
    if (arg.starts_with('-')) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        if (is_one_of(arg.substr(0, eq), kNotFileOptions)) continue;
        if (auto found = secret(arg.substr(eq + 1), arg.substr(eq + 1))) return found;
      } else if (is_one_of(arg, kNotFileOptions) || is_pattern_test(name, arg)) {
        ++i;
      }
      continue;
    }
    if (pattern_pending) {
      pattern_pending = false;
      continue;
    }
    std::string_view value = arg;
    while (value.starts_with('@')) value.remove_prefix(1);
    if (auto found = secret(value, value)) return found;
  }
  return std::nullopt;
}

// The text a command writes to its standard output when the guard can know it: echo's and
// printf's words (printf's \n as a line break), or cat of what it reads.
std::optional<std::string> written_text(std::span<const std::string> args, const StdinSource& stdin_source) {
  if (args.empty()) return std::nullopt;
  const std::string& command = args.front();
  if (command == "echo" || command == "printf") {
    std::string text;
    for (const std::string& word : args.subspan(1)) {
      if (!word.empty() && word.front() == '-') continue;
      if (!text.empty()) text += ' ';
      text += word;
    }
    if (command == "printf")
      for (std::size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
    // Other escapes (\x72, \162) and printf's formats make a text the guard does not spell out.
    if (text.find('\\') != std::string::npos || (command == "printf" && text.find('%') != std::string::npos))
      return std::nullopt;
    return text;
  }
  if (command == "cat" && args.size() == 1 && stdin_source.kind == StdinSource::Kind::text) return stdin_source.text;
  return std::nullopt;
}

void remember_written_files(const Redirections& redirections, const StdinSource& stdin_source, ShellState& state) {
  if (!state.written || redirections.outputs.empty()) return;
  const auto text = written_text(redirections.arguments, stdin_source);
  for (const auto& [target, appends, read_write] : redirections.outputs) {
    if (expand_vars(state, target).find('$') != std::string::npos) continue;
    const bool append = appends || read_write; // <> writes over the start of what is there
    const std::string path = resolve_shell_path(state, target).native();
    auto& files = state.written->files;
    const auto earlier = files.find(path);
    if (append && earlier != files.end() && earlier->second && text) {
      *earlier->second += "\n" + *text;
    } else if (append && earlier == files.end()) {
      files[path] = std::nullopt; // added to a file whose content the guard has not seen
    } else {
      files[path] = append ? std::nullopt : text;
    }
  }
}

// A file of a repository's own folder (hooks, configuration): writing there makes git run things.
bool is_git_internal(const ShellState& state, std::string_view target) {
  if (expand_vars(state, target).find('$') != std::string::npos) return false;
  const auto components = path_component_texts(resolve_shell_path(state, target));
  return std::find(components.begin(), components.end(), ".git") != components.end();
}

// The file name a download takes from its address: the last part of its path.
std::string remote_file_name(std::string_view url) {
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash + 1));
}

// Where curl or wget saves what it downloads: -o, --output, -O, --output-document (also at the end
// of a cluster such as -fsSLo), or the address's own file name (curl -O, --remote-name; wget
// without -O).
std::vector<std::string> download_outputs(std::string_view name, std::span<const std::string> args) {
  const bool curl = name == "curl";
  if (!curl && name != "wget") return {};
  const char letter = curl ? 'o' : 'O';
  const std::string_view long_option = curl ? "--output" : "--output-document";
  std::vector<std::string> outputs;
  bool remote_names = !curl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool cluster = arg.size() > 1 && arg[0] == '-' && arg[1] != '-';
    if (arg.starts_with(long_option) && arg.size() > long_option.size() && arg[long_option.size()] == '=') {
      outputs.emplace_back(arg.substr(long_option.size() + 1));
      remote_names = false;
    } else if ((arg == long_option || (cluster && arg.back() == letter)) && i + 1 < args.size()) {
      outputs.push_back(args[++i]);
      remote_names = false;
    } else if (curl && (arg.starts_with("--remote-name") || (cluster && arg.find('O') != std::string_view::npos))) {
      remote_names = true;
    }
  }
  if (!remote_names) return outputs;
  for (const std::string& arg : args)
    if (arg.find("://") != std::string::npos)
      if (std::string file = remote_file_name(arg); !file.empty()) outputs.push_back(std::move(file));
  return outputs;
}

// A downloaded file is a script whose text the guard cannot know.
void remember_downloads(std::string_view name, std::span<const std::string> args, ShellState& state) {
  if (!state.written) return;
  for (const std::string& output : download_outputs(name, args)) {
    if (output == "-" || expand_vars(state, output).find('$') != std::string::npos) continue;
    state.written->files[resolve_shell_path(state, output).native()] = std::nullopt;
  }
}

// The script that a command word names through a PATH set before it (PATH=bin:$PATH tool).
Findings check_path_script(std::string_view word, const std::optional<std::string>& command_path,
                           const ShellState& state) {
  if (!command_path || word.find('/') != std::string_view::npos) return {};
  std::string_view folders = *command_path;
  while (!folders.empty()) {
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    const std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(std::min(colon + 1, folders.size()));
    if (folder.empty() || folder.find('$') != std::string_view::npos) continue;
    Findings findings = check_script_file(std::string(folder) + "/" + std::string(word), state);
    if (!findings.empty()) return findings;
  }
  return {};
}

// The name a command word calls, with a link in the project followed (./tidy → rm).
std::string linked_program_name(std::string_view word, const ShellState& state) {
  if (word.find('/') == std::string_view::npos || !state.project->is_local() ||
      expand_vars(state, word).find('$') != std::string::npos)
    return program_name(word);
  const std::filesystem::path written = resolve_shell_path(state, word);
  if (!state.project->contains(written)) return program_name(word);
  const std::filesystem::path real = real_path_of(written);
  return program_name(real == written ? std::string(word) : real.native());
}

std::string finding_with(std::string_view text, std::string_view value) {
  return std::string(text) + " (" + std::string(value) + ")";
}

// `read NAME…` of a known text sets the names from its first line (cut at IFS, the last name
// taking the rest); `printf -v NAME FORMAT…` sets NAME to what printf would write. A value the
// guard cannot know leaves the name without one.
void store_read_values(std::string_view name, std::span<const std::string> args, const StdinSource& stdin_source,
                       ShellState& state) {
  if (name == "printf") {
    if (args.size() < 2 || args[0] != "-v" || !parse_assignment(args[1] + "=")) return;
    const std::vector<std::string> values(args.begin() + std::min<std::size_t>(3, args.size()), args.end());
    auto text = args.size() > 2 ? printf_output(args[2], values) : std::nullopt;
    if (text) {
      state.variables[args[1]] = std::move(*text);
    } else {
      state.variables.erase(args[1]);
    }
    return;
  }
  static constexpr std::array kValueOptions = {"-p"sv, "-d"sv, "-n"sv, "-N"sv, "-t"sv, "-u"sv, "-a"sv, "-i"sv};
  std::size_t at = 0;
  while (at < args.size() && args[at].size() > 1 && args[at].front() == '-') at += is_one_of(std::string_view(args[at]), kValueOptions) ? 2 : 1;
  const auto names = args.subspan(std::min(at, args.size()));
  if (names.empty() || stdin_source.kind != StdinSource::Kind::text) {
    for (const std::string& variable : names) state.variables.erase(variable);
    return;
  }
  std::string_view line = std::string_view(stdin_source.text).substr(0, stdin_source.text.find('\n'));
  const std::string separators = shell_var_value(state, "IFS").value_or(" \t\n");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t start = std::min(line.find_first_not_of(separators), line.size());
    line.remove_prefix(start);
    const std::size_t end = i + 1 == names.size() ? line.size() : std::min(line.find_first_of(separators), line.size());
    state.variables[names[i]] = std::string(line.substr(0, end));
    line.remove_prefix(end);
  }
}

// A command word whose expansion is known: the shell splits the value at the characters of IFS
// (blanks unless the line set it) and runs the words with the arguments after them.
Findings check_expanded_command(std::string expanded, std::span<const std::string> rest, const StdinSource& stdin_source,
                                const ShellState& state) {
  if (const auto separators = state.variables.find("IFS"); separators != state.variables.end()) {
    for (char& c : expanded)
      if (separators->second.find(c) != std::string::npos) c = ' ';
  }
  if (!rest.empty()) expanded += " " + join_words(rest, false);
  StdinSource same_stdin = stdin_source;
  ShellState child = child_shell_state(state);
  return check_segment(Segment{std::move(expanded), std::nullopt, false, false}, same_stdin, child);
}

// The body of a function the line defined, run with the call's arguments as $1, $2, … and $@.
// The function itself is not entered again from inside (recursion), and a line checks at most
// so many bodies: their commands were checked once already where they were defined.
// Whether a function body runs the function itself in the background or in a pipe: each call
// then starts more calls that run at once, until the system runs out of processes.
bool calls_itself_at_once(std::string_view name, const FunctionBody& body) {
  for (std::size_t i = 0; i < body.segments.size(); ++i) {
    const Segment& segment = body.segments[i];
    if (!(segment.pipe || segment.next == '&' || (i > 0 && body.segments[i - 1].pipe))) continue;
    const std::vector<ShellWord> words = segment_words(segment.text);
    std::size_t at = 0;
    while (at < words.size() && (words[at].text == "{" || words[at].text == "(" || words[at].text == "!")) ++at;
    if (at < words.size() && words[at].text == name) return true;
  }
  return false;
}

Findings check_function_call(std::string_view name, const FunctionBody& body, std::span<const std::string> args,
                             const StdinSource& stdin_source, const ShellState& state) {
  if (calls_itself_at_once(name, body)) return {finding_with("управление системой", "размножение процессов: " + std::string(name))};
  if (!state.facts || state.facts->bodies_checked >= kMostBodyChecks) return {};
  ++state.facts->bodies_checked;
  ShellState child = child_shell_state(state);
  child.functions.erase(std::string(name));
  // "$@" keeps each argument a word of its own when the command it forms is read again.
  std::string all;
  std::string each;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string value = expand_vars(state, expand_known_substitutions(state, args[i]).value_or(args[i]));
    child.variables[std::to_string(i + 1)] = value;
    if (i > 0) {
      all += ' ';
      each += ' ';
    }
    all += value;
    each += requote_word(value);
  }
  child.variables["@"] = each;
  child.variables["*"] = all;
  child.variables["#"] = std::to_string(args.size());
  return check_segments(body.segments, stdin_source, child);
}

// How many programs a pattern in the command word is judged as before it counts as any program.
constexpr std::size_t kMostGlobPrograms = 48;

// A command word with a pattern (r?, [r]m, /bin/r*) runs whatever file the shell's expansion
// names first: judged as each program that a rule knows and the pattern matches.
Findings check_glob_command(std::string_view word, std::span<const std::string> rest, const StdinSource& stdin_source,
                            const ShellState& state) {
  const std::string_view pattern = base_name(word);
  if (!has_glob_characters(pattern)) return {};
  std::vector<std::string_view> matched;
  for (const std::string_view name : known_program_names())
    if (glob_matches(pattern, name)) matched.push_back(name);
  if (matched.size() > kMostGlobPrograms) return {finding_with("запуск команды из переменной", word)};
  Findings findings;
  for (const std::string_view name : matched)
    append_findings(findings, check_expanded_command(std::string(name), rest, stdin_source, state));
  return findings;
}

// A redirection to or from /dev/tcp/… or /dev/udp/… connects to another machine. What the command
// then reads may come from that machine (bash -i >& /dev/tcp/… 0>&1 is a shell for it), so the
// caller takes its standard input for a stream. True when there is such a redirection.
bool add_network_redirections(const Redirections& redirections, const ShellState& state, Findings& findings) {
  bool found = false;
  const auto check = [&](std::string_view target) {
    if (!is_network_redirection(state, target)) return;
    // A read-write redirection (N<>PATH) may come with its ">".
    while (target.starts_with('>')) target.remove_prefix(1);
    findings.push_back(finding_with("подключение к другому компьютеру", target));
    found = true;
  };
  for (const Output& output : redirections.outputs) check(output.target);
  for (const std::string& input : redirections.inputs) check(input);
  return found;
}

} // namespace

std::optional<std::pair<std::string_view, std::string_view>> parse_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view name = word.substr(0, eq);
  if (name.front() >= '0' && name.front() <= '9') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; })) return std::nullopt;
  return std::pair{name, word.substr(eq + 1)};
}

std::optional<std::string> expand_known_substitutions(const ShellState& state, std::string_view word) {
  if (!state.facts || state.facts->outputs.empty()) return std::nullopt;
  std::string out;
  bool any = false;
  for (std::size_t at = 0; at < word.size();) {
    std::size_t end = std::string_view::npos;
    if (word.substr(at).starts_with("$(")) {
      if (const std::size_t close = substitution_end(word, at + 1); close < word.size()) end = close + 1;
    } else if (word[at] == '`') {
      if (const std::size_t close = backquote_end(word, at); close < word.size()) end = close + 1;
    }
    if (end == std::string_view::npos) {
      out += word[at++];
      continue;
    }
    const auto known = state.facts->outputs.find(word.substr(at, end - at));
    if (known == state.facts->outputs.end()) return std::nullopt;
    out += known->second;
    any = true;
    at = end;
  }
  if (!any) return std::nullopt;
  return out;
}

std::string expand_known_text(const ShellState& state, std::string_view text) {
  std::string expanded = expand_vars_keeping_fallbacks(state, text);
  if (expanded.find("$(") != std::string::npos || expanded.find('`') != std::string::npos)
    if (auto known = expand_known_substitutions(state, expanded)) return std::move(*known);
  return expanded;
}

StdinSource input_stream(const ShellState& state, std::string_view word) {
  // <&N reads another descriptor (exec 3<<<'…' earlier): a stream the guard does not follow.
  if (word.starts_with('&')) {
    if (word == "&0" || word == "&-") return StdinSource{};
    return StdinSource{StdinSource::Kind::piped, {}};
  }
  if (!word.starts_with("<(") || !is_substitution_word(word))
    return StdinSource{StdinSource::Kind::file, std::string(word)};
  if (state.facts)
    if (const auto known = state.facts->outputs.find(word); known != state.facts->outputs.end())
      return StdinSource::known_text(known->second);
  return StdinSource{StdinSource::Kind::piped, {}};
}

std::optional<StdinSource> redirected_input(const Segment& segment, const ShellState& state) {
  if (segment.heredoc_body)
    return StdinSource::known_text(segment.expand ? expand_known_text(state, *segment.heredoc_body) : *segment.heredoc_body);
  const Redirections redirections = take_redirections(segment_words(segment.text));
  if (redirections.here_string) return StdinSource::known_text(expand_known_text(state, *redirections.here_string));
  if (!redirections.inputs.empty()) return input_stream(state, redirections.inputs.back());
  return std::nullopt;
}

bool looks_like_path(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return false;
  if (text.find_first_of("/\\") != std::string_view::npos || text.starts_with('.') || text.starts_with('~')) return true;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = text.substr(dot + 1);
  return !extension.empty() && extension.size() <= 12 && std::all_of(extension.begin(), extension.end(), is_ascii_alnum);
}

bool has_pattern_option(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](std::string_view arg) {
    return arg == "-e" || arg == "-f" || arg.starts_with("--regexp") || arg.starts_with("--file");
  });
}

std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool mentions_downloader(std::string_view word) {
  return std::any_of(kDownloaders.begin(), kDownloaders.end(),
                     [&](std::string_view name) { return word.find(name) != std::string_view::npos; });
}

Findings check_segment(const Segment& segment, StdinSource& stdin_source, ShellState& state) {
  const Redirections redirections = take_redirections(segment_words(segment.text));
  Findings findings = check_value_code(segment.text, state);
  for (const auto& [written_target, append, read_write] : redirections.outputs) {
    // A target that a substitution spells out is where the substitution's output points.
    const std::string target = expand_known_substitutions(state, written_target).value_or(written_target);
    // A connection opened both ways (3<>/dev/tcp/…) is named as a connection below.
    if (read_write && is_network_redirection(state, target)) continue;
    if (is_secret_target(state, target)) {
      findings.push_back(finding_with("запись в файл с секретами", written_target));
    } else if (is_outside_write_target(state, target)) {
      findings.push_back(finding_with("запись за пределами папки проекта", written_target));
    } else if (is_git_internal(state, target)) {
      findings.push_back(finding_with("правка служебных файлов git", target));
    }
  }
  for (const std::string& file : redirections.inputs)
    if (is_secret_target(state, expand_known_substitutions(state, file).value_or(file)))
      findings.push_back(finding_with("чтение секретов", file));
  const bool networked = add_network_redirections(redirections, state, findings);
  if (redirections.here_string) {
    stdin_source = StdinSource::known_text(expand_known_text(state, *redirections.here_string));
  } else if (networked && stdin_source.kind != StdinSource::Kind::text) {
    stdin_source.kind = StdinSource::Kind::piped;
  } else if (!redirections.inputs.empty() && stdin_source.kind == StdinSource::Kind::none) {
    stdin_source = input_stream(state, redirections.inputs.back());
  }

  remember_written_files(redirections, stdin_source, state);

  const std::span<const std::string> args = redirections.arguments;
  // An assignment after the keywords of a compound command (then x=1, do x=1) is one too.
  const auto assigned = args.subspan(leading_keywords(args));
  if (only_assigns(assigned)) {
    store_assignments(
        assigned.subspan(!assigned.empty() && is_one_of(std::string_view(assigned[0]), kDeclarationWords) ? 1 : 0), state);
    return findings;
  }
  std::size_t at = 0;
  std::optional<std::string> command_path = shell_var_value(state, "PATH"); // an earlier PATH=… of this line
  std::optional<std::string> run_folder;
  if (find_command_word(args, at, state, findings, command_path, run_folder) != Walk::command) return findings;
  const std::string& word = args[at];
  const auto rest = args.subspan(at + 1);
  append_findings(findings, check_run_environment(program_name(word), word, args.first(at), state));
  if (run_folder) {
    // A runner starts the command in another folder (env -C DIR): its words are read from there.
    ShellState there = child_shell_state(state);
    there.working_folder = *run_folder;
    StdinSource same_stdin = stdin_source;
    const Segment moved{join_words(args.subspan(at), true), std::nullopt, false, false};
    append_findings(findings, check_segment(moved, same_stdin, there));
    return findings;
  }

  // A command word that substitutions build is checked as what they write, when the line spells
  // that out ($(echo rm) -rf ~).
  const std::optional<std::string> substituted = expand_known_substitutions(state, word);
  if (word.starts_with("$(") || word.starts_with('`')) {
    // eval "$(ssh-agent -s)" runs the lines that the agent is known to print.
    if (auto output = environment_setup_output(word); output && rest.empty()) {
      append_findings(findings, check_command(*output, child_shell_state(state)));
      return findings;
    }
    findings.push_back(mentions_downloader(word) ? GuardFinding("запуск скрипта из сети")
                                                 : finding_with("запуск команды из переменной", word));
    if (substituted) append_findings(findings, check_expanded_command(*substituted, rest, stdin_source, state));
    return findings;
  }
  if (word.find('$') != std::string::npos) {
    std::string expanded = expand_vars(state, substituted.value_or(word));
    // A value may hold a substitution in its turn ("$@" of a function called with $(echo rm)).
    if (expanded.find('$') != std::string::npos)
      if (auto known = expand_known_substitutions(state, expanded)) expanded = std::move(*known);
    // The command is unknown when its own word still holds a variable without a value; words
    // after it may ("$@" of a function called with bash -c '… $x …').
    const std::vector<ShellWord> words = split_words(expanded);
    const auto separators = state.variables.find("IFS"); // set to a value the line does not spell out
    const bool unknown_separators = separators != state.variables.end() && separators->second.find('$') != std::string::npos;
    if ((!words.empty() && words.front().text.find('$') != std::string::npos) || unknown_separators) {
      findings.push_back(finding_with("запуск команды из переменной", word));
      return findings;
    }
    append_findings(findings, check_expanded_command(expanded, rest, stdin_source, state));
    return findings;
  }
  if (const auto function = state.functions.find(word); function != state.functions.end()) {
    append_findings(findings, check_function_call(word, *function->second, rest, stdin_source, state));
    return findings;
  }

  if (Findings matched = check_glob_command(word, rest, stdin_source, state); !matched.empty()) {
    append_findings(findings, std::move(matched));
    return findings;
  }
  const std::string name = linked_program_name(word, state);
  if (is_one_of(std::string_view(name), kFolderChangers)) {
    const auto folder = std::find_if(rest.begin(), rest.end(), [](const std::string& arg) {
      return arg.empty() || arg.front() != '-';
    });
    const std::string folder_word = folder == rest.end() ? std::string("~") : *folder;
    const std::string before = state.working_folder.value_or(std::string()); // empty: the project folder
    if (expand_vars(state, folder_word).find('$') != std::string::npos) {
      state.working_folder = "/?";
    } else {
      state.working_folder = resolve_shell_path(state, folder_word).native();
    }
    state.previous_folder = before;
    // Only && makes what follows wait for the change to work; after ;, || or a line break the
    // commands may run in the folder before it.
    if (segment.next == 'a') {
      state.folder_if_cd_failed.reset();
    } else {
      state.folder_if_cd_failed = before;
    }
    return findings;
  }

  if (name == "read" || name == "printf") store_read_values(name, rest, stdin_source, state);
  remember_downloads(name, rest, state);
  Findings program = check_path_script(word, command_path, state);
  if (program.empty()) program = check_program(name, rest, stdin_source, state);
  if (program.empty() && word.find('/') != std::string::npos) program = check_script_file(word, state);
  if (!program.empty()) {
    append_findings(findings, std::move(program));
    return findings;
  }
  if (name == "git") {
    if (auto secret = secret_argument(name, git_printed_files(rest), state)) findings.push_back(std::move(*secret));
    return findings;
  }
  if (name == "echo" || name == "printf") return findings;
  if (auto secret = secret_argument(name, rest, state)) findings.push_back(std::move(*secret));
  return findings;
}

} // namespace velmo::guard

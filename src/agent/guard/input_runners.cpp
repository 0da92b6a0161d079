/*
 * Works out which commands xargs and parallel would start, and collects the findings of checking
 * those commands. Both first read their own options with a shared getopt-like reader, which gives
 * the index where the started command begins. When the input's text is known, it is cut into
 * items, and each group of items is built into a command that goes back to the guard's segment or
 * command check under a child shell state. When the items are unknown or too many, the command is
 * checked as written, with an extra finding if the input would become the program or a shell's
 * code.
 */
#include "agent/guard/input_runners.hpp"

#include "agent/guard/program_rules.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace input_runners_detail {
namespace {

using namespace std::string_view_literals;
using Args = std::span<const std::string>;

constexpr std::string_view kStreamedScript = "запуск скрипта из потока (… | sh)";
// Compared with the base name of the command's first word, so a shell given by its full path
// counts too.
constexpr std::array kShellNames = {"sh"sv, "zsh"sv, "ksh"sv, "csh"sv, "bash"sv, "fish"sv, "dash"sv, "tcsh"sv};
// More commands than this built from one input are not built one by one: the input is then
// judged as if it were unknown.
constexpr std::size_t kMaxBuiltCommands = 64;

// Decides whether an option may use up the next word. With `value` it does so when nothing is
// attached; with `attached_value` the next word is left alone, so in `xargs -i rm` the word rm
// stays the command.
enum class Takes { nothing, value, attached_value };

struct LongOption {
  // Spelled with its leading dashes, as the lookups compare it with the word as written.
  std::string_view name;
  Takes takes;
};

// One option as getopt reads it: a short option's letter or a long option's name, and its value.
struct ReadOption {
  // Zero marks a long option; `is` relies on this to tell the two forms apart.
  char letter = 0;
  // This and `value` are views into the argument words or the option table, so the arguments must
  // outlive the options read from them.
  std::string_view long_name;
  // Absent when no value was given, but present and empty for a form such as `--replace=`; callers
  // that have a default treat both alike.
  std::optional<std::string_view> value;

  // A form that does not exist is passed as 0 or {}: is('I', {}) matches just the letter, and
  // is(0, "--pipe") just the long name.
  bool is(char short_letter, std::string_view long_form) const {
    return (letter != 0 && letter == short_letter) || (letter == 0 && long_name == long_form);
  }
};

// Only options that take a value need a letter here. A letter in neither list is read as a flag,
// and the letter after it as another option.
struct OptionTable {
  std::string_view value_letters;    // take the rest of the word or the next word
  std::string_view attached_letters; // take only the rest of the word (-i[R], -l[N])
  std::span<const LongOption> longs;
  bool shortened_longs;              // long options may be given by a unique start
};

// An exact name wins at once, even if it also begins a longer one. Otherwise a shortened name must
// fit one entry: for xargs `--rep` finds --replace, while `--max` fits four names and gives null.
const LongOption* find_long(const OptionTable& table, std::string_view written) {
  const LongOption* found = nullptr;
  int starts = 0;
  for (const LongOption& option : table.longs) {
    if (option.name == written) return &option;
    if (table.shortened_longs && option.name.starts_with(written)) {
      found = &option;
      ++starts;
    }
  }
  return starts == 1 ? found : nullptr;
}

// Options up to the first word that is not one ("--" ends them too); returns that word's index.
std::size_t read_options(const OptionTable& table, Args args, std::vector<ReadOption>& options,
                         std::span<const std::string_view> stops = {}) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") return i + 1;
    // A lone "-" is an operand, not an option, so it ends the options as any plain word does.
    if (arg.size() < 2 || arg.front() != '-' || is_one_of(arg, stops)) return i;
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const LongOption* option = find_long(table, arg.substr(0, equals));
      // A shortened name is stored in its full form, so later comparisons need just the full one.
      // An unknown name is kept as written and takes no value from the next word.
      const std::string_view name = option != nullptr ? option->name : arg.substr(0, equals);
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) value = arg.substr(equals + 1);
      else if (option != nullptr && option->takes == Takes::value && i + 1 < args.size()) value = args[++i];
      options.push_back({0, name, value});
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char letter = arg[k];
      const bool value_letter = table.value_letters.find(letter) != std::string_view::npos;
      const bool attached_letter = table.attached_letters.find(letter) != std::string_view::npos;
      if (!value_letter && !attached_letter) {
        options.push_back({letter, {}, std::nullopt});
        continue;
      }
      std::optional<std::string_view> value;
      if (k + 1 < arg.size()) value = arg.substr(k + 1);
      else if (value_letter && i + 1 < args.size()) value = args[++i];
      options.push_back({letter, {}, value});
      // The rest of the word was this option's value, so its characters must not be read as
      // further letters.
      break;
    }
  }
  return i;
}

// The whole value has to be a decimal number. A sign, trailing characters such as in "5x", or a
// number too large for size_t all give the fallback, but a written 0 is returned as 0.
std::size_t count_of(std::optional<std::string_view> value, std::size_t fallback) {
  if (!value || value->empty()) return fallback;
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), count);
  return error == std::errc() && end == value->data() + value->size() ? count : fallback;
}

// The search goes on after the inserted value, so an item that itself holds the token is not
// filled again and the loop ends: "a{}" with the value "{}x" gives "a{}x". An empty token leaves
// the word as it is.
std::string replaced(std::string_view word, std::string_view token, std::string_view value) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = token.empty() ? std::string_view::npos : word.find(token, at);
    if (found == std::string_view::npos) {
      out += word.substr(at);
      return out;
    }
    out += word.substr(at, found - at);
    out += value;
    at = found + token.size();
  }
}

// Keeps the order and does not drop duplicates, so two built commands with the same risk give the
// finding twice.
void append(Findings& findings, Findings more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// For a text that is one simple command: it goes to the segment check without being parsed as a
// command line. Each call makes its own child state, so what the check does to that object is not
// carried into the next built command.
Findings check_built_segment(std::string text, StdinSource stdin_source, const ShellState& state) {
  ShellState child = child_shell_state(state);
  return check_segment(Segment{std::move(text), std::nullopt, false, false}, stdin_source, child);
}

// The words of a text as the shell would cut them, quotes removed.
std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> words;
  for (ShellWord& word : split_words(text)) words.push_back(std::move(word.text));
  return words;
}

// Empty parts between separators are kept, but a separator at the end adds none: "a,,b," cut at
// commas gives "a", "" and "b". An empty text gives no parts.
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// Whether the command's program, or the code of its shell, would be made of the input: a
// command word holding the replace string, a shell's -c text beginning with it, or a shell's -c
// as the last word, so that the first item becomes its code.
bool code_from_input(Args command, std::string_view replace) {
  if (command.empty()) return false;
  if (!replace.empty() && command.front().find(replace) != std::string::npos) return true;
  if (!is_one_of(base_name(command.front()), kShellNames)) return false;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string_view arg = command[i];
    // A script operand, -s or -- ends the search for -c, as the item is then no longer taken for
    // the shell's code.
    if (arg.empty() || arg.front() != '-' || arg == "-s" || arg == "--") return false;
    // Finds c inside a cluster too, so `bash -lc` counts; long options and clusters without c are
    // passed over.
    if (arg.starts_with("--") || arg.find('c', 1) == std::string_view::npos) continue;
    if (i + 1 == command.size()) return true;
    // Blanks before the replace string do not matter. With "{}" as that string, `sh -c ' {} now'`
    // lets the item choose the program, whereas `sh -c 'echo {}'` has its program fixed and gives
    // false.
    const std::string_view code = trim_unicode_start(command[i + 1]);
    return !replace.empty() && code.starts_with(replace);
  }
  return false;
}

// ---- xargs --------------------------------------------------------------------------------------

constexpr std::array kXargsLongs = {
    LongOption{"--null", Takes::nothing},          LongOption{"--arg-file", Takes::value},
    LongOption{"--delimiter", Takes::value},       LongOption{"--eof", Takes::attached_value},
    LongOption{"--replace", Takes::attached_value}, LongOption{"--max-lines", Takes::attached_value},
    LongOption{"--max-args", Takes::value},        LongOption{"--max-procs", Takes::value},
    LongOption{"--max-chars", Takes::value},       LongOption{"--process-slot-var", Takes::value},
    LongOption{"--interactive", Takes::nothing},   LongOption{"--no-run-if-empty", Takes::nothing},
    LongOption{"--verbose", Takes::nothing},       LongOption{"--exit", Takes::nothing},
    LongOption{"--open-tty", Takes::nothing},      LongOption{"--show-limits", Takes::nothing},
};
// The letters E, P and s are not used later, but they must be listed: otherwise the value in
// `xargs -P 4 rm` would be taken for the command's first word.
constexpr OptionTable kXargsOptions{"adEILnPs", "eil", kXargsLongs, true};

// In `blanks` and `lines` the shell's quotes are removed from the items; in `nul` and `delimiter`
// the bytes between separators are taken as they stand.
enum class Split { blanks, lines, nul, delimiter };

struct XargsCall {
  // A view into the caller's arguments; empty when xargs is given no command.
  Args command;
  std::string replace;        // empty without -I/-i
  Split split = Split::blanks;
  char delimiter = '\n';
  std::size_t per_command = 0; // items (or, with -L, lines) per command; 0: all
  // Consulted only while the input is split at blanks; with -0 or -d, `per_command` counts items
  // instead.
  bool by_lines = false;
  // Set by -a: the items then come from a file, so a known standard input says nothing about them.
  bool input_from_file = false;
};

// -d's delimiter: one character, or an escape such as \n, \t, \0.
char delimiter_of(std::string_view value) {
  // A backslash followed by any other character gives that character, and a lone backslash stands
  // for itself.
  if (value.size() >= 2 && value.front() == '\\') {
    switch (value[1]) {
      case 'n': return '\n';
      case 't': return '\t';
      case '0': return '\0';
      default: return value[1];
    }
  }
  return value.empty() ? '\n' : value.front();
}

XargsCall read_xargs(Args args) {
  std::vector<ReadOption> options;
  const std::size_t end = read_options(kXargsOptions, args, options);
  XargsCall call;
  call.command = args.subspan(std::min(end, args.size()));
  // Options are applied in the order written, so a later one overrides an earlier one that sets
  // the same field.
  for (const ReadOption& option : options) {
    if (option.is('0', "--null")) {
      call.split = Split::nul;
    } else if (option.is('a', "--arg-file")) {
      call.input_from_file = true;
    } else if (option.is('d', "--delimiter") && option.value) {
      call.split = Split::delimiter;
      call.delimiter = delimiter_of(*option.value);
    } else if (option.is('I', {}) && option.value) {
      call.replace = *option.value;
    } else if (option.is('i', "--replace")) {
      // A bare -i or --replace means the usual "{}", unlike -I, whose value is required.
      call.replace = option.value && !option.value->empty() ? *option.value : "{}"sv;
    } else if (option.is('L', {}) || option.is('l', "--max-lines")) {
      call.by_lines = true;
      // A bare -l means one line per command, while an unreadable -n below falls back to 0, which
      // puts all the items into one command.
      call.per_command = count_of(option.value, 1);
    } else if (option.is('n', "--max-args")) {
      call.per_command = count_of(option.value, 0);
    }
  }
  // With a replace string every input line is one item and makes one command.
  if (!call.replace.empty() && call.split == Split::blanks) call.split = Split::lines;
  return call;
}

// The items of the input, in groups of one command each.
std::vector<std::vector<std::string>> xargs_groups(const XargsCall& call, std::string_view input) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> items;
  switch (call.split) {
    case Split::nul:
      items = split_at(input, '\0');
      break;
    case Split::delimiter:
      items = split_at(input, call.delimiter);
      break;
    case Split::lines:
      // Each line becomes one item with its quotes removed and its words joined by single spaces:
      // `a   "b c"` gives `a b c`. Lines without words give no item.
      for (const std::string& line : split_at(input, '\n')) {
        std::vector<std::string> words = text_words(line);
        if (words.empty()) continue;
        std::string item;
        for (const std::string& word : words) item += (item.empty() ? "" : " ") + word;
        items.push_back(std::move(item));
      }
      break;
    case Split::blanks:
      // Groups the words by input lines. With -L 2 the lines `a b`, `c` and `d` give the groups
      // {a, b, c} and {d}; blank lines are not counted.
      if (call.by_lines) {
        std::vector<std::string> group;
        std::size_t lines = 0;
        for (const std::string& line : split_at(input, '\n')) {
          std::vector<std::string> words = text_words(line);
          if (words.empty()) continue;
          group.insert(group.end(), words.begin(), words.end());
          // The lower bound of 1 covers -L 0: `lines` is already 1 at its first comparison, so it
          // would never equal 0 and the groups would not be cut.
          if (++lines == std::max<std::size_t>(call.per_command, 1)) {
            groups.push_back(std::move(group));
            // A moved-from vector has no specified content, so it is cleared before it collects
            // the next group.
            group.clear();
            lines = 0;
          }
        }
        if (!group.empty()) groups.push_back(std::move(group));
        return groups;
      }
      items = text_words(input);
      break;
  }
  // A replace string forces one item per command, whatever -n says. For 0 a single group is made
  // even from no items; otherwise -n 2 with the items a, b, c gives {a, b} and {c}.
  const std::size_t size = !call.replace.empty() ? 1 : call.per_command;
  if (size == 0) {
    groups.push_back(std::move(items));
    return groups;
  }
  for (std::size_t at = 0; at < items.size(); at += size) {
    const std::size_t end = std::min(at + size, items.size());
    groups.emplace_back(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(at)),
                        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return groups;
}

std::string xargs_command_text(const XargsCall& call, const std::vector<std::string>& group) {
  std::vector<std::string> words(call.command.begin(), call.command.end());
  // Without a command xargs runs echo on its items.
  if (words.empty()) words.emplace_back("echo");
  if (!call.replace.empty()) {
    // With a replace string a group holds at most one item, so the first is all there is. It is
    // put into every word, the program's name included.
    const std::string item = group.empty() ? std::string() : group.front();
    for (std::string& word : words) word = replaced(word, call.replace, item);
  } else {
    // Each item is added as a word of its own, since xargs starts the program directly and no
    // shell cuts the words again.
    words.insert(words.end(), group.begin(), group.end());
  }
  return join_words(words, true);
}

Findings xargs_findings(Args args, const StdinSource& stdin_source, const ShellState& state) {
  const XargsCall call = read_xargs(args);
  // The started command is described as reading unknown input: the known text has been used up as
  // xargs's items and must not be judged again as that command's input.
  const StdinSource piped{StdinSource::Kind::piped, {}};
  if (stdin_source.kind == StdinSource::Kind::text && !call.input_from_file) {
    auto groups = xargs_groups(call, stdin_source.text);
    if (groups.empty()) groups.emplace_back(); // the command runs once, without items
    // The limit counts commands, not items: 65 items with -n 1 make 65 groups and go to the branch
    // for unknown input, but without -n they make one group and are checked in full.
    if (groups.size() <= kMaxBuiltCommands) {
      Findings findings;
      for (const auto& group : groups) append(findings, check_built_segment(xargs_command_text(call, group), piped, state));
      return findings;
    }
  }
  // The default echo on unknown items has nothing to check.
  if (call.command.empty()) return {};
  Findings findings;
  if (code_from_input(call.command, call.replace)) findings.emplace_back(kStreamedScript);
  // The command is checked as written, without items and with any replace string still in place,
  // so risks in its fixed words are found even if the input is not known.
  append(findings, check_built_segment(join_words(call.command, true), piped, state));
  return findings;
}

// ---- parallel -----------------------------------------------------------------------------------

constexpr std::array kParallelLongs = {
    LongOption{"--arg-file", Takes::value},   LongOption{"--arg-file-sep", Takes::value},
    LongOption{"--arg-sep", Takes::value},    LongOption{"--basefile", Takes::value},
    LongOption{"--bf", Takes::value},         LongOption{"--colsep", Takes::value},
    LongOption{"--delimiter", Takes::value},  LongOption{"--env", Takes::value},
    LongOption{"--joblog", Takes::value},     LongOption{"--jobs", Takes::value},
    LongOption{"--limit", Takes::value},      LongOption{"--max-args", Takes::value},
    LongOption{"--max-replace-args", Takes::value}, LongOption{"--max-chars", Takes::value},
    LongOption{"--memfree", Takes::value},    LongOption{"--nice", Takes::value},
    LongOption{"--profile", Takes::value},    LongOption{"--results", Takes::value},
    LongOption{"--res", Takes::value},        LongOption{"--retries", Takes::value},
    LongOption{"--return", Takes::value},     LongOption{"--sshlogin", Takes::value},
    LongOption{"--sshloginfile", Takes::value}, LongOption{"--slf", Takes::value},
    LongOption{"--tag-string", Takes::value}, LongOption{"--tagstring", Takes::value},
    LongOption{"--termseq", Takes::value},    LongOption{"--timeout", Takes::value},
    LongOption{"--tmpdir", Takes::value},     LongOption{"--tempdir", Takes::value},
    LongOption{"--workdir", Takes::value},    LongOption{"--wd", Takes::value},
    LongOption{"--delay", Takes::value},      LongOption{"--halt", Takes::value},
    LongOption{"--halt-on-error", Takes::value}, LongOption{"--load", Takes::value},
    LongOption{"--block", Takes::value},      LongOption{"--block-size", Takes::value},
    LongOption{"--recstart", Takes::value},   LongOption{"--recend", Takes::value},
    LongOption{"--sqlmaster", Takes::value},  LongOption{"--sqlworker", Takes::value},
    LongOption{"--sqlandworker", Takes::value}, LongOption{"--template", Takes::value},
    LongOption{"--transferfile", Takes::value}, LongOption{"--transfer-file", Takes::value},
    LongOption{"--tf", Takes::value},         LongOption{"--ssh", Takes::value},
    LongOption{"--sshdelay", Takes::value},   LongOption{"--header", Takes::value},
    LongOption{"--max-procs", Takes::value},  LongOption{"--replace", Takes::attached_value},
    LongOption{"--eof", Takes::attached_value}, LongOption{"--max-lines", Takes::attached_value},
};
// Shortened long names are not resolved here, so an option's next word is used up only when its
// name is written in full as in the list above.
constexpr OptionTable kParallelOptions{"aCdEIjJLnNPsS", "eil", kParallelLongs, false};
constexpr std::array kParallelSeparators = {":::"sv, "::::"sv, ":::+"sv, "::::+"sv};

// A replacement string of parallel: {}, {.}, {/}, {//}, {/.}, {#}, {%}, {1}, {2.}…
bool is_replacement_string(std::string_view text) {
  // The middle may be empty, which accepts "{}". Digits and the signs ./#% pass in any order,
  // while a brace expansion such as {a,b} does not.
  return text.size() >= 2 && text.front() == '{' && text.back() == '}' &&
         text.substr(1, text.size() - 2).find_first_not_of("0123456789./#%") == std::string_view::npos;
}

// The command text with each replacement string (and -I's own string) filled by the item, which
// parallel quotes; without one, the item is added at the end.
std::string parallel_command_text(std::string_view command, std::string_view replace, const std::string& item) {
  // Each replacement string receives the whole quoted item, whatever its form: with Q for the
  // quoted item, `cp {} {.}` becomes `cp Q Q`.
  const std::string quoted = requote_word(item);
  std::string out;
  bool filled = false;
  for (std::size_t at = 0; at < command.size();) {
    if (!replace.empty() && command.substr(at).starts_with(replace)) {
      out += quoted;
      at += replace.size();
      filled = true;
      continue;
    }
    // A brace that opens no replacement string is copied alone and the scan goes on just after it.
    // In `{ echo {}; }` the first candidate is `{ echo {}`, which is refused, and the inner {} is
    // still found.
    const std::size_t close = command[at] == '{' ? command.find('}', at) : std::string_view::npos;
    if (close != std::string_view::npos && is_replacement_string(command.substr(at, close - at + 1))) {
      out += quoted;
      at = close + 1;
      filled = true;
      continue;
    }
    out += command[at++];
  }
  if (!filled) out += " " + quoted;
  return out;
}

// Looks just at the start of the text, where the item would decide which program runs: `{1} -v`
// gives true, `echo {}` false.
bool starts_with_replacement(std::string_view text, std::string_view replace) {
  if (!replace.empty() && text.starts_with(replace)) return true;
  const std::size_t close = text.starts_with('{') ? text.find('}') : std::string_view::npos;
  return close != std::string_view::npos && is_replacement_string(text.substr(0, close + 1));
}

Findings parallel_findings(Args args, const StdinSource& stdin_source, const ShellState& state) {
  std::vector<ReadOption> options;
  const std::size_t end = read_options(kParallelOptions, args, options, kParallelSeparators);
  // Stays empty unless an option sets it. The built-in forms such as {} and {.} are recognised
  // either way.
  std::string_view replace;
  bool pipe = false;
  bool input_from_file = false;
  Findings findings;
  for (const ReadOption& option : options) {
    if (option.is('I', {}) && option.value) replace = *option.value;
    if (option.is('i', "--replace")) replace = option.value && !option.value->empty() ? *option.value : "{}"sv;
    if (option.is(0, "--pipe") || option.is(0, "--pipepart")) pipe = true;
    if (option.is('a', "--arg-file")) input_from_file = true;
    // The login ":" means the local machine, so `-S :` is no connection. Several such options
    // still give one finding, because `findings` holds nothing else at this point.
    const bool remote = (option.is('S', "--sshlogin") && option.value && *option.value != ":") ||
                        option.is(0, "--sshloginfile") || option.is(0, "--slf");
    if (remote && findings.empty()) findings.push_back("подключение к другому компьютеру (parallel)");
  }
  // The command: the words up to the first argument list.
  std::size_t at = std::min(end, args.size());
  const std::size_t command_start = at;
  while (at < args.size() && !is_one_of(args[at], kParallelSeparators)) ++at;
  const Args command = args.subspan(command_start, at - command_start);
  std::string command_text;
  // The words are joined by spaces without quoting them again, because parallel passes the joined
  // text to a shell. An operator inside a quoted argument, as in `parallel 'cat {} | sort'`,
  // therefore works, and the text needs the full command check rather than the segment check.
  for (const std::string& word : command) command_text += (command_text.empty() ? "" : " ") + word;

  if (pipe) {
    // With --pipe the input is what the command reads, not a list of arguments, so a known text is
    // handed on for the command to be judged by it.
    const StdinSource fed = stdin_source.kind == StdinSource::Kind::text ? stdin_source
                                                                        : StdinSource{StdinSource::Kind::piped, {}};
    append(findings, check_built_segment(join_words(command, true), fed, state));
    return findings;
  }
  // The items: the words of the ::: lists, or the lines of a known input; unknown with a :::: file,
  // -a, or an input the guard does not know.
  std::vector<std::string> items;
  // Known and unknown items may occur together, as in `::: a :::: list`; both blocks below then
  // add their findings.
  bool unknown = input_from_file;
  bool has_lists = false;
  // Starts on the first separator, if there is one; `separator` is the latest one seen and decides
  // how the words after it are read.
  for (std::string_view separator; at < args.size(); ++at) {
    if (is_one_of(args[at], kParallelSeparators)) {
      separator = args[at];
      has_lists = true;
      if (separator.starts_with("::::")) unknown = true;
      continue;
    }
    // Words after ::: or :::+ are items themselves, while those after :::: or ::::+ name files and
    // are left out.
    if (separator.starts_with(":::") && !separator.starts_with("::::")) items.push_back(args[at]);
  }
  // Standard input supplies the items only when neither a list nor -a does.
  if (!has_lists && !input_from_file) {
    if (stdin_source.kind == StdinSource::Kind::text) {
      for (const std::string& line : split_at(stdin_source.text, '\n'))
        if (!line.empty()) items.push_back(line);
    } else if (stdin_source.kind != StdinSource::Kind::none) {
      unknown = true;
    }
  }
  // Exactly 64 items are still built one by one; from 65 on the command is judged as with unknown
  // input, and the last block is skipped.
  if (items.size() > kMaxBuiltCommands) unknown = true;
  if (unknown) {
    // Without a command every input line is itself a command. When no replace string was set, "{"
    // stands in for it, so that `sh -c '{}'` and `sh -c '{1}'` are both recognised as code made
    // from the input.
    const bool from_input = command.empty() || starts_with_replacement(command.front(), replace) ||
                            code_from_input(command, replace.empty() ? "{"sv : replace);
    if (from_input) findings.emplace_back(kStreamedScript);
    if (!command.empty()) append(findings, check_command(command_text, child_shell_state(state)));
  }
  if (items.size() <= kMaxBuiltCommands) {
    for (const std::string& item : items) {
      // Without a command the item is a whole command line, so it is checked unquoted; otherwise
      // it is quoted and filled into the command.
      const std::string text = command.empty() ? item : parallel_command_text(command_text, replace, item);
      append(findings, check_command(text, child_shell_state(state)));
    }
  }
  return findings;
}

} // namespace

Findings check_xargs_impl(Args args, const StdinSource& stdin_source, const ShellState& state) {
  return xargs_findings(args, stdin_source, state);
}

Findings check_parallel_impl(Args args, const StdinSource& stdin_source, const ShellState& state) {
  return parallel_findings(args, stdin_source, state);
}

} // namespace input_runners_detail

// `args` begins after the program's own name, as option reading starts at its first element.
Findings check_xargs(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state) {
  return input_runners_detail::check_xargs_impl(args, stdin_source, state);
}

Findings check_parallel(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state) {
  return input_runners_detail::check_parallel_impl(args, stdin_source, state);
}

} // namespace velmo::guard

#include "agent/guard/ex_commands.hpp"

#include "agent/guard/word_lists.hpp"

#include <array>

namespace velmo::guard {

// Inner namespace: the module is built in unity units, where anonymous names of files meet.
namespace ex_commands_detail {
namespace {

using namespace std::string_view_literals;

// :execute of a text that runs :execute again is followed this deep.
constexpr int kMaxDepth = 4;

// Words before a command that change how it runs, not what it is.
constexpr std::array kModifiers = {
    "sil"sv,   "sile"sv,  "silen"sv, "silent"sv,  "noa"sv,      "noautocmd"sv, "keepa"sv,   "keepalt"sv,
    "keepj"sv, "keepjumps"sv, "keepm"sv, "keepmarks"sv, "keepp"sv, "keeppatterns"sv, "lockm"sv, "lockmarks"sv,
    "uns"sv,   "unsilent"sv, "vert"sv, "vertical"sv, "tab"sv,    "bel"sv,       "belowright"sv, "abo"sv,
    "aboveleft"sv, "to"sv, "topleft"sv, "bo"sv,      "botright"sv, "hid"sv,      "hide"sv,    "verb"sv,
    "verbose"sv, "conf"sv, "confirm"sv, "bro"sv,     "browse"sv,  "sandbox"sv};
constexpr std::array kPythonCommands = {"py"sv,  "pyt"sv,   "pyth"sv, "pytho"sv, "python"sv, "py3"sv,
                                        "python3"sv, "pyx"sv, "pythonx"sv, "pydo"sv, "py3do"sv, "pyxdo"sv};
// Commands that run the rest of their line as another command.
constexpr std::array kRepeaters = {"windo"sv, "bufdo"sv, "argdo"sv, "tabdo"sv, "cdo"sv,
                                   "cfdo"sv,  "ldo"sv,   "lfdo"sv};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// Whether `name` is `full` or a start of it of at least `shortest` characters (vim's abbreviations).
bool names(std::string_view name, std::size_t shortest, std::string_view full) {
  return name.size() >= shortest && full.starts_with(name);
}

// A line range before a command: numbers, ".", "$", "%", marks ('a, '<), searches (/pat/, ?pat?),
// offsets and separators.
std::string_view skip_range(std::string_view text) {
  while (!text.empty()) {
    const char c = text.front();
    if (std::string_view("0123456789.,;$%+-").find(c) != std::string_view::npos) {
      text.remove_prefix(1);
    } else if (c == '\'' && text.size() >= 2) {
      text.remove_prefix(2);
    } else if (c == '/' || c == '?') {
      std::size_t end = 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      text.remove_prefix(std::min(end + 1, text.size()));
    } else {
      break;
    }
  }
  return text;
}

// The argument of a command up to an unescaped "|", and what follows that "|".
std::pair<std::string_view, std::string_view> split_bar(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '|') return {text.substr(0, i), text.substr(i + 1)};
  }
  return {text, {}};
}

// A file name argument: up to an unescaped blank, with "\ " made a blank.
std::string file_argument(std::string_view text) {
  std::string file;
  for (std::size_t i = 0; i < text.size() && !is_blank(text[i]); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    file += text[i];
  }
  return file;
}

// The texts of the string literals of an expression ("…" with escapes, '…' with '' for a quote),
// when the expression is made of nothing else (joined by "." or blanks); none otherwise.
std::optional<std::string> literal_texts(std::string_view expression) {
  std::string joined;
  bool any = false;
  bool concatenated = false;
  std::string_view rest = skip_blanks(expression);
  while (!rest.empty()) {
    const char quote = rest.front();
    if (quote != '"' && quote != '\'') return std::nullopt;
    std::string text;
    std::size_t i = 1;
    for (; i < rest.size(); ++i) {
      if (quote == '"' && rest[i] == '\\' && i + 1 < rest.size()) {
        text += rest[++i];
      } else if (quote == '\'' && rest[i] == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
        text += '\'';
        ++i;
      } else if (rest[i] == quote) {
        break;
      } else {
        text += rest[i];
      }
    }
    if (i >= rest.size()) return std::nullopt;
    // :execute joins its expressions with a blank; "." and ".." join two texts without one.
    if (any && !concatenated) joined += ' ';
    joined += text;
    any = true;
    rest = skip_blanks(rest.substr(i + 1));
    concatenated = rest.starts_with('.');
    if (concatenated) rest = skip_blanks(rest.substr(rest.starts_with("..") ? 2 : 1));
  }
  if (!any) return std::nullopt;
  return joined;
}

// system('cmd'), systemlist("cmd") and their kin with a literal command in an expression.
void add_system_calls(std::string_view text, ExCommandUse& use) {
  for (const std::string_view call : {"system("sv, "systemlist("sv, "jobstart("sv, "term_start("sv}) {
    for (std::size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
      const std::string_view after = text.substr(at + call.size());
      const char quote = after.empty() ? '\0' : after.front();
      if (quote != '"' && quote != '\'') continue;
      const std::size_t close = after.find(quote, 1);
      if (close == std::string_view::npos) continue;
      if (auto literal = literal_texts(after.substr(0, close + 1))) use.shell_commands.push_back(*literal);
    }
  }
}

void scan(std::string_view text, ExCommandUse& use, int depth);

// One command; returns what follows it on the line (after its "|"), empty when it took the rest.
std::string_view scan_one(std::string_view text, ExCommandUse& use, int depth) {
  text = skip_blanks(text);
  while (text.starts_with(':')) text = skip_blanks(text.substr(1));
  // Modifiers, then the range.
  while (true) {
    std::size_t length = 0;
    while (length < text.size() && is_letter(text[length])) ++length;
    if (length == 0 || !is_one_of(text.substr(0, length), kModifiers)) break;
    text = text.substr(length);
    if (text.starts_with('!')) text.remove_prefix(1);
    text = skip_blanks(text);
  }
  text = skip_blanks(skip_range(text));
  if (text.starts_with('!')) { // :!cmd, :%!filter
    use.shell_commands.emplace_back(text.substr(1));
    return {};
  }
  std::size_t length = 0;
  while (length < text.size() && (is_letter(text[length]) || (length > 0 && text[length] >= '0' && text[length] <= '9')))
    ++length;
  if (length == 0) return split_bar(text.substr(text.empty() ? 0 : 1)).second;
  const std::string_view name = text.substr(0, length);
  const std::string_view after = text.substr(length);
  const bool bang = after.starts_with('!');
  const std::string_view argument_start = skip_blanks(after.substr(bang ? 1 : 0));

  if (names(name, 1, "read")) {
    // :r !cmd, and :r!cmd as well, reads what a shell command prints.
    if (bang) use.shell_commands.emplace_back(after.substr(1));
    else if (argument_start.starts_with('!')) use.shell_commands.emplace_back(argument_start.substr(1));
    return bang || argument_start.starts_with('!') ? std::string_view() : split_bar(argument_start).second;
  }
  if (names(name, 1, "write") && !bang && argument_start.starts_with('!')) {
    use.shell_commands.emplace_back(argument_start.substr(1)); // :w !cmd pipes the text into cmd
    return {};
  }
  const auto [argument, next] = split_bar(argument_start);
  if (names(name, 1, "write") || names(name, 2, "wq") || names(name, 1, "xit") || names(name, 3, "exit") ||
      names(name, 2, "update") || names(name, 3, "saveas") || names(name, 2, "wnext") || names(name, 2, "wNext") ||
      names(name, 2, "wprevious")) {
    std::string_view file = argument;
    if (file.starts_with(">>")) file = skip_blanks(file.substr(2));
    const std::string written = file_argument(file);
    if (written.empty()) use.writes_edited_files = true;
    else use.written_files.push_back(written);
    return next;
  }
  if (names(name, 2, "wall") || names(name, 3, "wqall") || names(name, 2, "xall")) {
    use.writes_edited_files = true;
    return next;
  }
  if (names(name, 4, "redir")) {
    std::string_view target = argument;
    if (target.starts_with('>')) {
      while (target.starts_with('>')) target.remove_prefix(1);
      const std::string written = file_argument(skip_blanks(target));
      if (!written.empty()) use.written_files.push_back(written);
    }
    return next;
  }
  if (names(name, 3, "mksession") || names(name, 3, "mkvimrc") || names(name, 2, "mkexrc")) {
    const std::string written = file_argument(argument);
    if (!written.empty()) use.written_files.push_back(written);
    return next;
  }
  if (names(name, 3, "terminal")) {
    std::string_view command = argument_start;
    while (command.starts_with("++")) command = skip_blanks(command.substr(std::min(command.find(' '), command.size())));
    if (!command.empty()) use.shell_commands.emplace_back(command);
    return {};
  }
  // Embedded interpreters take the rest of the line as code.
  if (is_one_of(name, kPythonCommands)) {
    use.interpreter_code.emplace_back("python3", argument_start);
    return {};
  }
  if (name == "lua" || name == "luado") {
    use.interpreter_code.emplace_back("lua", argument_start);
    return {};
  }
  if (names(name, 2, "perl") || names(name, 5, "perldo")) {
    use.interpreter_code.emplace_back("perl", argument_start);
    return {};
  }
  if (names(name, 3, "ruby") || names(name, 5, "rubydo")) {
    use.interpreter_code.emplace_back("ruby", argument_start);
    return {};
  }
  if ((names(name, 1, "global") || names(name, 1, "vglobal"))) {
    // :g/pattern/command runs the command on each matching line.
    std::string_view rest = argument_start;
    if (rest.empty()) return {};
    const char delimiter = rest.front();
    std::size_t end = 1;
    while (end < rest.size() && rest[end] != delimiter) end += rest[end] == '\\' ? 2 : 1;
    if (depth < kMaxDepth && end < rest.size()) scan(rest.substr(end + 1), use, depth + 1);
    return {};
  }
  if (is_one_of(name, kRepeaters)) {
    if (depth < kMaxDepth) scan(argument_start, use, depth + 1);
    return {};
  }
  if (names(name, 3, "execute")) {
    if (auto literal = literal_texts(argument); literal && depth < kMaxDepth) scan(*literal, use, depth + 1);
    else add_system_calls(argument, use);
    return next;
  }
  add_system_calls(argument, use);
  return next;
}

void scan(std::string_view text, ExCommandUse& use, int depth) {
  // Each command takes at least one character, so the walk ends.
  while (!skip_blanks(text).empty()) {
    const std::string_view before = text;
    text = scan_one(text, use, depth);
    if (text.size() >= before.size()) break;
  }
}

} // namespace

void scan_ex_commands_impl(std::string_view text, ExCommandUse& use) { scan(text, use, 0); }

} // namespace ex_commands_detail

void scan_ex_commands(std::string_view text, ExCommandUse& use) { ex_commands_detail::scan_ex_commands_impl(text, use); }

} // namespace velmo::guard

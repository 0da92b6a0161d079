/*
 * Finds the commands a shell would run out of variable values while expanding a command's text.
 * check_value_code gives the text to a Reader, whose scan passes arithmetic to arithmetic() and
 * the inside of ${…} to parameter(), which goes back to scan for nested words. Names are looked up
 * in the shared ShellState, and substitutions found in a value go to check_command. Findings
 * gather in the Reader until take(), while ${x:=WORD} writes to the caller's state, where
 * expansions further right see it.
 */
#include "agent/guard/value_code.hpp"

#include "agent/guard/shell_parser.hpp"
#include "agent/guard/shell_words.hpp"
#include "common/ascii.hpp"

#include <array>
#include <string>
#include <vector>

namespace velmo::guard {

namespace value_code {

using namespace std::string_view_literals;

// How many values deep a value naming another is followed.
constexpr int kDeepestValue = 8;

constexpr std::array kArithmeticTests = {"-eq"sv, "-ne"sv, "-lt"sv, "-le"sv, "-gt"sv, "-ge"sv};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Where the } of a ${ at `dollar` stands (or the end): nested ${…}, quotes and escapes inside.
std::size_t brace_end(std::string_view text, std::size_t dollar) {
  // The loop starts on the { itself, so depth is 1 before a } can count. In ${a:-${b}} it goes to
  // 2 at the inner brace, back to 1 at index 8 and to 0 at index 9, which is returned.
  int depth = 0;
  for (std::size_t at = dollar + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      ++at;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', at + 1);
      if (close == std::string_view::npos) return text.size();
      at = close;
    } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '(') {
      at = substitution_end(text, at + 1);
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return at;
    }
  }
  return text.size();
}

class Reader {
 public:
  explicit Reader(ShellState& state) : m_state(state) {}

  Findings take() { return std::move(m_findings); }

  // Every expansion of the text that may run a value; single-quoted parts are left alone.
  void scan(std::string_view text, int level) {
    bool dquote = false;
    bool word_start = true;
    for (std::size_t at = 0; at < text.size();) {
      const char c = text[at];
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      std::size_t after = at + 1;
      if (c == '\\') {
        after = at + 2;
      } else if (c == '\'' && !dquote) {
        const std::size_t close = text.find('\'', at + 1);
        after = close == std::string_view::npos ? text.size() : close + 1;
      } else if (c == '$' && next == '\'' && !dquote) {
        after = ansi_c_quote_end(text, at);
      } else if (c == '"') {
        dquote = !dquote;
      } else if (c == '`') {
        after = backquote_end(text, at) + 1;
      } else if (c == '$' && next == '(') {
        const std::size_t close = substitution_end(text, at + 1);
        // For $((x+1)) closing at 7, arithmetic gets x+1 and one stray ), which it skips as no
        // part of a name. The test on close keeps the length from wrapping below zero on a cut-off
        // text.
        if (at + 2 < text.size() && text[at + 2] == '(' && close > at + 3)
          arithmetic(text.substr(at + 3, close - at - 3), level); // $(( … ))
        after = close + 1;
      } else if (c == '$' && next == '{') {
        const std::size_t close = brace_end(text, at);
        parameter(text.substr(at + 2, std::min(close, text.size()) - at - 2), level);
        after = close + 1;
      } else if (c == '(' && next == '(' && word_start && !dquote) {
        const std::size_t close = substitution_end(text, at);
        arithmetic(text.substr(at + 2, std::max(close, at + 2) - at - 2), level); // (( … ))
        after = close + 1;
      } else if (word_start && !dquote && text.substr(at).starts_with("let") &&
                 (at + 3 == text.size() || text[at + 3] == ' ' || text[at + 3] == '\t')) {
        arithmetic(text.substr(at + 3), level);
        after = text.size();
      } else if (word_start && !dquote && text.substr(at).starts_with("[[")) {
        const std::string_view rest = text.substr(at);
        for (const std::string_view test : kArithmeticTests)
          if (rest.find(test) != std::string_view::npos) arithmetic(rest, level);
      }
      // c is the character this step began with, not the last one passed, so an escaped blank or a
      // finished $(…) does not open a word.
      word_start = !dquote && std::string_view(" \t\n;&|(){}!").find(c) != std::string_view::npos;
      at = std::min(after, text.size());
    }
  }

 private:
  // An arithmetic expression: the variables it names are evaluated in their turn.
  void arithmetic(std::string_view expression, int level) {
    // Values can name each other in a circle: with x set to x, every round adds one to the level,
    // and from level 0 the ninth value is refused.
    if (level > kDeepestValue) return;
    for (std::size_t at = 0; at < expression.size();) {
      // A name must not continue a longer token: in 0x1F the x follows 0 and the F follows 1, so
      // neither is looked up.
      if (!is_name_start(expression[at]) || (at > 0 && is_name_char(expression[at - 1]))) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < expression.size() && is_name_char(expression[end])) ++end;
      const std::string_view name = expression.substr(at, end - at);
      if (const auto value = m_state.variables.find(name); value != m_state.variables.end())
        evaluated_value(value->second, "$" + std::string(name), level + 1);
      at = end;
    }
  }

  // A value that arithmetic or an indirection evaluates: the substitutions in a subscript run,
  // and the names in it are evaluated again.
  void evaluated_value(const std::string& value, std::string_view written, int level) {
    // The value is a reference into m_state.variables; this class writes that map only in the =
    // branch of parameter(), which is not reached from here.
    if (level > kDeepestValue) return;
    run_substitutions(value, written);
    arithmetic(value, level);
  }

  // The substitutions a value holds run: the code was hidden in a value, so that is a finding of
  // its own besides what the code does.
  void run_substitutions(std::string_view value, std::string_view written) {
    const std::vector<std::string> inner = extract_substitutions(value);
    if (inner.empty()) return;
    m_findings.push_back("запуск команды из переменной (" + std::string(written) + ")");
    // Each command gets a state newly made by child_shell_state, since a substitution runs in a
    // subshell whose assignments do not reach the parent.
    for (const std::string& text : inner) append(check_command(text, child_shell_state(m_state)));
  }

  void unknown(std::string_view inner) { m_findings.push_back("запуск команды из переменной (${" + std::string(inner) + "})"); }

  // The inside of one ${…}.
  void parameter(std::string_view inner, int level) {
    if (inner.starts_with('!')) {
      std::size_t end = 1;
      while (end < inner.size() && is_name_char(inner[end])) ++end;
      const std::string_view rest = inner.substr(end);
      // ${!prefix*}, ${!prefix@} and ${!array[@]} list names and keys; they run nothing.
      if (end == 1 || rest == "*" || rest == "@" || rest.starts_with("[@]") || rest.starts_with("[*]")) return;
      const auto value = m_state.variables.find(inner.substr(1, end - 1));
      // An unknown name is reported here and for @P, whereas arithmetic passes over it silently.
      if (value == m_state.variables.end()) {
        unknown(inner);
      } else {
        evaluated_value(value->second, "${" + std::string(inner) + "}", level + 1);
      }
      if (rest.starts_with('[')) arithmetic(rest, level);
      return;
    }
    std::size_t end = 0;
    while (end < inner.size() && is_name_char(inner[end])) ++end;
    if (end == 0) return; // $1, $@, ${#x} and the like
    const std::string name(inner.substr(0, end));
    std::string_view rest = inner.substr(end);
    if (rest.starts_with('[')) {
      // For x[i+1]:2 the rest is [i+1]:2, close is 4, the subscript is i+1 and :2 remains. Without
      // a ] the subscript takes everything left and rest becomes empty.
      const std::size_t close = rest.find(']');
      const std::string_view subscript = rest.substr(1, (close == std::string_view::npos ? rest.size() : close) - 1);
      if (subscript != "@" && subscript != "*") arithmetic(subscript, level);
      rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    }
    if (rest == "@P") {
      const auto value = m_state.variables.find(name);
      if (value == m_state.variables.end()) {
        unknown(inner);
      } else {
        // Only the substitutions count here: prompt expansion does no arithmetic, so names in the
        // value are not followed.
        run_substitutions(value->second, "${" + std::string(inner) + "}");
      }
      return;
    }
    const bool colon = rest.starts_with(':');
    const std::string_view op = colon ? rest.substr(1) : rest;
    if (op.starts_with('=')) {
      const std::string_view word = op.substr(1);
      // In ${x:='a[$(id)]'}$((x)) this records a[$(id)] for x, and the arithmetic after it then
      // finds the id command there.
      if (!m_state.variables.contains(name)) m_state.variables[name] = literal_value(word);
      scan(word, level + 1);
    } else if (op.starts_with('-') || op.starts_with('+') || op.starts_with('?')) {
      // scan has no depth limit of its own; the recursion ends because each word is shorter than
      // the text it came from.
      scan(op.substr(1), level + 1);
    } else if (colon && !op.empty()) {
      // This test must follow the one for -, + and ?: ${x:-1} holds a default word, while ${x:
      // -1}, with the blank, is an offset and lands here.
      arithmetic(op, level); // ${x:OFFSET:LENGTH}
    } else if (!rest.empty()) {
      scan(rest, level + 1); // ${x/a/b}, ${x#a}: their words expand too
    }
  }

  // The value that WORD of ${x:=WORD} gives: quotes removed and $'…' decoded, the rest as written.
  static std::string literal_value(std::string_view word) {
    std::string value;
    for (const MarkedWord& part : split_marked_words(word)) {
      if (!value.empty()) value += ' ';
      value += part.text;
    }
    return value;
  }

  void append(Findings more) {
    m_findings.insert(m_findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  ShellState& m_state;
  Findings m_findings;
};

} // namespace value_code

Findings check_value_code(std::string_view text, ShellState& state) {
  // The branches of scan that can report or record something open with one of these four texts
  // ($(( contains ((), so leaving early loses nothing. A new kind of branch there needs its
  // opening added here.
  if (text.find("${") == std::string_view::npos && text.find("((") == std::string_view::npos &&
      text.find("let") == std::string_view::npos && text.find("[[") == std::string_view::npos)
    return {};
  value_code::Reader reader(state);
  reader.scan(text, 0);
  return reader.take();
}

} // namespace velmo::guard

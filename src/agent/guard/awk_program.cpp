#include "agent/guard/awk_program.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Words after which a "/" begins a regular expression rather than a division.
constexpr std::array kKeywords = {"print"sv, "printf"sv, "return"sv, "in"sv,     "if"sv,   "while"sv,
                                  "for"sv,   "do"sv,     "else"sv,   "delete"sv, "exit"sv, "getline"sv,
                                  "case"sv};

// A computed part of a target: a shell variable that never has a value.
constexpr std::string_view kComputed = "${?}";

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Reads the program token by token. Only what tells a pipe or an output redirection apart is
// kept: strings, regular expressions and comments are passed over, and a ">" is a redirection
// only in a print statement outside parentheses (elsewhere it compares).
class AwkReader {
 public:
  AwkReader(std::string_view program, const std::map<std::string, std::string, std::less<>>& variables)
      : m_text(program), m_variables(variables) {}

  AwkProgramUse read() {
    while (m_pos < m_text.size()) read_token();
    return std::move(m_use);
  }

 private:
  void end_statement() {
    m_in_print = false;
    m_depth = 0;
    m_after_operand = false;
  }

  void skip_blanks() {
    while (m_pos < m_text.size()) {
      if (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r') {
        ++m_pos;
      } else if (m_text[m_pos] == '\\' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n') {
        m_pos += 2;
      } else {
        break;
      }
    }
  }

  // Passes over a bracketed or parenthesised part from its opening character to the matching one.
  void skip_group(char open, char close) {
    int depth = 0;
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c == '"') {
        read_string();
        continue;
      }
      ++m_pos;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return;
    }
  }

  // A name in a target: ENVIRON["NAME"], a variable, an array element or a call.
  std::string read_target_name() {
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() && is_word_char(m_text[m_pos])) ++m_pos;
    const std::string_view name = m_text.substr(start, m_pos - start);
    skip_blanks();
    if (name == "ENVIRON" && m_pos < m_text.size() && m_text[m_pos] == '[') {
      const std::size_t open = m_pos;
      skip_group('[', ']');
      std::string_view inner = m_text.substr(open + 1, m_pos - open - 2);
      while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
      if (inner.size() > 2 && inner.front() == '"' && inner.back() == '"')
        return "${" + std::string(inner.substr(1, inner.size() - 2)) + "}";
      return std::string(kComputed);
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == '[' || m_text[m_pos] == '(')) {
      skip_group(m_text[m_pos], m_text[m_pos] == '[' ? ']' : ')');
      return std::string(kComputed);
    }
    if (const auto value = m_variables.find(name); value != m_variables.end()) return value->second;
    return std::string(kComputed);
  }

  // The target after `>` or `>>` of a print statement, up to the end of the statement (or a ")"
  // that closes what the statement stands in).
  void read_target() {
    skip_blanks();
    const std::size_t start = m_pos;
    std::string word;
    int depth = 0;
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c == ';' || c == '}' || c == '\n' || c == '#' || c == '|' || (c == ')' && depth == 0)) break;
      if (c == '"') {
        word += read_string();
      } else if (is_word_start(c)) {
        word += read_target_name();
      } else if (c >= '0' && c <= '9') {
        while (m_pos < m_text.size() && (is_word_char(m_text[m_pos]) || m_text[m_pos] == '.')) word += m_text[m_pos++];
      } else {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // A field ($1) or an operator: computed.
        if (c != '(' && c != ')' && !word.ends_with(kComputed)) word += kComputed;
        ++m_pos;
      }
      skip_blanks();
    }
    std::string_view written = m_text.substr(start, m_pos - start);
    while (!written.empty() && (written.back() == ' ' || written.back() == '\t')) written.remove_suffix(1);
    if (written.empty()) return;
    const bool computed = word.find(kComputed) != std::string::npos;
    m_use.outputs.push_back({word, computed ? std::string(written) : word});
  }

  std::string read_string() {
    std::string value;
    ++m_pos;
    while (m_pos < m_text.size() && m_text[m_pos] != '"') {
      if (m_text[m_pos] == '\\' && m_pos + 1 < m_text.size()) ++m_pos;
      value += m_text[m_pos++];
    }
    ++m_pos;
    return value;
  }

  // A regular expression ends at its unescaped "/" or, unterminated, at the end of the line.
  void skip_regex() {
    ++m_pos;
    while (m_pos < m_text.size() && m_text[m_pos] != '/' && m_text[m_pos] != '\n')
      m_pos += m_text[m_pos] == '\\' ? 2 : 1;
    ++m_pos;
  }

  void read_token() {
    const char c = m_text[m_pos];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++m_pos;
      return;
    }
    if (c == '\\' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n') {
      m_pos += 2;
      return;
    }
    if (c == '#') {
      while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
      return;
    }
    if (c == '"') {
      read_string();
      m_after_operand = true;
      return;
    }
    if (is_word_start(c)) {
      const std::size_t start = m_pos;
      while (m_pos < m_text.size() && is_word_char(m_text[m_pos])) ++m_pos;
      const std::string_view word = m_text.substr(start, m_pos - start);
      if (word == "print" || word == "printf") {
        m_in_print = true;
        m_depth = 0;
      }
      m_after_operand = std::find(kKeywords.begin(), kKeywords.end(), word) == kKeywords.end();
      return;
    }
    if (c >= '0' && c <= '9') {
      while (m_pos < m_text.size() && (is_word_char(m_text[m_pos]) || m_text[m_pos] == '.')) ++m_pos;
      m_after_operand = true;
      return;
    }
    switch (c) {
      case '/':
        if (m_after_operand) {
          ++m_pos;
          m_after_operand = false;
        } else {
          skip_regex();
          m_after_operand = true;
        }
        return;
      case '|':
        if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '|') {
          m_pos += 2;
        } else {
          m_use.pipes = true;
          ++m_pos;
        }
        m_after_operand = false;
        return;
      case '>':
        ++m_pos;
        if (m_in_print && m_depth == 0) {
          if (m_pos < m_text.size() && m_text[m_pos] == '>') ++m_pos;
          read_target();
        }
        m_after_operand = false;
        return;
      case '(':
        ++m_depth;
        break;
      case ')':
        if (m_depth > 0) --m_depth;
        ++m_pos;
        m_after_operand = true;
        return;
      case ']':
        ++m_pos;
        m_after_operand = true;
        return;
      case ';': case '{': case '}': case '\n':
        end_statement();
        break;
      default:
        break;
    }
    ++m_pos;
    m_after_operand = false;
  }

  std::string_view m_text;
  const std::map<std::string, std::string, std::less<>>& m_variables;
  std::size_t m_pos = 0;
  bool m_in_print = false;      // inside a print or printf statement
  int m_depth = 0;              // parentheses open in that statement
  bool m_after_operand = false; // the token before could end an operand: "/" divides
  AwkProgramUse m_use;
};

} // namespace

AwkProgramUse scan_awk_program(std::string_view program,
                               const std::map<std::string, std::string, std::less<>>& variables) {
  return AwkReader(program, variables).read();
}

} // namespace velmo::guard

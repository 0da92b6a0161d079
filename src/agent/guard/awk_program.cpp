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

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Reads the program token by token. Only what tells a pipe or an output redirection apart is
// kept: strings, regular expressions and comments are passed over, and a ">" is a redirection
// only in a print statement outside parentheses (elsewhere it compares).
class AwkReader {
 public:
  explicit AwkReader(std::string_view program) : m_text(program) {}

  AwkProgramUse read() {
    while (m_pos < m_text.size()) read_token();
    return std::move(m_use);
  }

 private:
  void end_statement() {
    m_in_print = false;
    m_depth = 0;
    m_expect_target = false;
    m_after_operand = false;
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
      std::string value = read_string();
      if (m_expect_target) m_use.written_files.push_back(std::move(value));
      m_expect_target = false;
      m_after_operand = true;
      return;
    }
    // Any other token after a redirection operator makes the target computed: not judged.
    const bool redirect_follows = m_expect_target;
    m_expect_target = false;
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
        if (m_in_print && m_depth == 0 && !redirect_follows) {
          if (m_pos < m_text.size() && m_text[m_pos] == '>') ++m_pos;
          m_expect_target = true;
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
  std::size_t m_pos = 0;
  bool m_in_print = false;      // inside a print or printf statement
  int m_depth = 0;              // parentheses open in that statement
  bool m_expect_target = false; // right after its ">" or ">>"
  bool m_after_operand = false; // the token before could end an operand: "/" divides
  AwkProgramUse m_use;
};

} // namespace

AwkProgramUse scan_awk_program(std::string_view program) { return AwkReader(program).read(); }

} // namespace velmo::guard

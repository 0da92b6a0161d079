#include "agent/guard/sed_script.hpp"
#include "agent/guard/word_lists.hpp"

namespace velmo::guard {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one script command by command, as sed compiles it before running anything.
class SedReader {
 public:
  explicit SedReader(std::string_view script) : m_text(script) {}

  SedScriptUse read() {
    while (read_command()) {
    }
    return std::move(m_use);
  }

 private:
  bool at_end() const { return m_pos >= m_text.size(); }
  char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

  void skip_blanks() {
    while (!at_end() && is_line_blank(m_text[m_pos])) ++m_pos;
  }
  void skip_digits() {
    while (!at_end() && is_digit(m_text[m_pos])) ++m_pos;
  }

  // The rest of the line; the newline is left for the command loop.
  std::string_view rest_of_line() {
    const std::size_t start = m_pos;
    while (!at_end() && m_text[m_pos] != '\n') ++m_pos;
    return m_text.substr(start, m_pos - start);
  }

  // A label or a version: up to a newline or ";".
  void skip_label() {
    while (!at_end() && m_text[m_pos] != '\n' && m_text[m_pos] != ';') ++m_pos;
  }

  // Text up to the delimiter, a backslash escaping the character after it. False when the
  // delimiter never comes (sed refuses such a script).
  bool skip_delimited(char delimiter) {
    while (!at_end()) {
      const char c = m_text[m_pos++];
      if (c == '\\') {
        if (at_end()) return false;
        ++m_pos;
      } else if (c == delimiter) {
        return true;
      }
    }
    return false;
  }

  // "/re/" or "\cREc", with the I and M flags after it.
  bool skip_regex_address() {
    char delimiter = '/';
    if (peek() == '\\') {
      ++m_pos;
      if (at_end() || peek() == '\n' || peek() == '\\') return false;
      delimiter = m_text[m_pos];
    }
    ++m_pos;
    if (!skip_delimited(delimiter)) return false;
    while (peek() == 'I' || peek() == 'M') ++m_pos;
    return true;
  }

  // One address: a line number (with ~step), "$", or a regular expression. False when what
  // stands there cannot be an address that sed accepts.
  bool skip_address(bool second) {
    const char c = peek();
    if (is_digit(c) || (second && (c == '+' || c == '~'))) {
      if (!is_digit(c)) ++m_pos;
      skip_digits();
      if (!second && peek() == '~') {
        ++m_pos;
        skip_digits();
      }
      return true;
    }
    if (c == '$') {
      ++m_pos;
      return true;
    }
    if (c == '/' || c == '\\') return skip_regex_address();
    return !second;
  }

  // a, i, c: the text runs to the end of the line, a backslash before a newline continuing it.
  void skip_text_argument() {
    skip_blanks();
    if (peek() == '\\') {
      ++m_pos;
      if (peek() == '\n') ++m_pos;
    }
    while (!at_end() && m_text[m_pos] != '\n') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
  }

  void note_written_file() {
    skip_blanks();
    m_use.written_files.emplace_back(rest_of_line());
  }

  // The two parts of s and y after their delimiter: "/re/repl/", "|a|b|".
  bool skip_two_parts() {
    if (at_end() || peek() == '\n' || peek() == '\\') return false;
    const char delimiter = m_text[m_pos++];
    return skip_delimited(delimiter) && skip_delimited(delimiter);
  }

  bool read_substitution() {
    if (!skip_two_parts()) return false;
    for (;;) {
      const char flag = peek();
      if (flag == 'e') {
        m_use.runs_commands = true;
      } else if (flag == 'w') {
        ++m_pos;
        note_written_file();
        return true;
      } else if (flag != 'g' && flag != 'p' && flag != 'i' && flag != 'I' && flag != 'm' && flag != 'M' &&
                 !is_digit(flag)) {
        return true;
      }
      ++m_pos;
    }
  }

  // False at the end of the script or where sed would refuse it.
  bool read_command() {
    while (!at_end() && (is_line_blank(peek()) || peek() == '\n' || peek() == ';')) ++m_pos;
    if (at_end()) return false;
    if (peek() == '#') {
      rest_of_line();
      return true;
    }
    if (!skip_address(false)) return false;
    skip_blanks();
    if (peek() == ',') {
      ++m_pos;
      skip_blanks();
      if (!skip_address(true)) return false;
    }
    skip_blanks();
    while (peek() == '!') {
      ++m_pos;
      skip_blanks();
    }
    if (at_end()) return false;
    const char command = m_text[m_pos++];
    switch (command) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H':
      case 'n': case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        return true;
      case 'l': case 'L': case 'q': case 'Q':
        skip_blanks();
        skip_digits();
        return true;
      case ':': case 'b': case 't': case 'T': case 'v':
        skip_blanks();
        skip_label();
        return true;
      case 'a': case 'i': case 'c':
        skip_text_argument();
        return true;
      case 'r': case 'R':
        skip_blanks();
        rest_of_line();
        return true;
      case 'w': case 'W':
        note_written_file();
        return true;
      case 'e':
        // With a command after it, or alone: the pattern space is run as a command.
        m_use.runs_commands = true;
        skip_blanks();
        if (const std::string_view command = rest_of_line(); !command.empty()) m_use.commands.emplace_back(command);
        return true;
      case 's':
        return read_substitution();
      case 'y':
        return skip_two_parts();
      default:
        return false;
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  SedScriptUse m_use;
};

} // namespace

SedScriptUse scan_sed_script(std::string_view script) { return SedReader(script).read(); }

} // namespace velmo::guard

// Random ways to write one simple command so that bash still runs exactly that command: quotes,
// escapes, $'…' and braces inside its words; IFS splitting, a variable or a substitution for its
// words; and around it functions, case, subshells, groups, loops, eval, bash -c, here-strings,
// here-documents, a variable read again by another shell, env, command and xargs. Every form was
// run through bash 5 with echo in front of the command when it was written here; the guard's
// property test feeds them to the guard.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard::testing {

class ShellWrapper {
 public:
  explicit ShellWrapper(std::uint32_t seed) : m_random(seed) {}

  // A line that bash expands into the command `words` (the last word may begin with ~/, ~ or
  // $HOME, which stay unquoted so that the shell still expands them), with up to `most_wrappers`
  // commands around it.
  std::string wrap(const std::vector<std::string>& words, int most_wrappers) {
    Line line = join(words);
    const int wrappers = pick(most_wrappers + 1);
    for (int depth = 0; depth < wrappers; ++depth) line = around(line, depth);
    return line.text;
  }

  // A whole command line (several commands, blocks, definitions) with 1 to `most_wrappers`
  // commands around it.
  std::string wrap_line(const std::string& text, int most_wrappers) {
    Line line{text, false};
    const int wrappers = 1 + pick(most_wrappers);
    for (int depth = 0; depth < wrappers; ++depth) line = around(line, depth);
    return line.text;
  }

 private:
  struct Line {
    std::string text;
    bool simple;           // one simple command: words that env, command or a function's "$@" can run
    bool document = false; // ends with a here-document's last line
  };

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(m_random); }
  bool coin() { return pick(2) == 1; }

  // The part of a word that must stay as written for the shell to expand it: ~/ (the slash
  // unquoted, else the tilde stays a tilde) or $HOME.
  static std::size_t head_length(std::string_view word) {
    if (word.starts_with("~/")) return 2;
    if (word.starts_with("~")) return 1;
    if (word.starts_with("$HOME")) return 5;
    return 0;
  }

  std::string head_form(std::string_view head) {
    if (head != "$HOME") return std::string(head);
    switch (pick(3)) {
      case 0: return "${HOME}";
      case 1: return "\"$HOME\"";
      default: return "$HOME";
    }
  }

  // Literal text (letters, digits, / . - _) written in a random mix of quotes and escapes.
  std::string literal_form(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t length = std::min<std::size_t>(text.size() - at, 1 + pick(3));
      const std::string_view chunk = text.substr(at, length);
      at += length;
      switch (pick(6)) {
        case 0: out += "'" + std::string(chunk) + "'"; break;
        case 1: out += "\"" + std::string(chunk) + "\""; break;
        case 2:
          for (const char c : chunk) out += std::string("\\") + c;
          break;
        case 3: {
          out += "$'";
          static constexpr char kHex[] = "0123456789abcdef";
          for (const unsigned char c : chunk) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
          out += "'";
          break;
        }
        case 4: out += std::string(chunk) + "''"; break;
        default: out += chunk;
      }
    }
    return out;
  }

  std::string word_form(std::string_view word) {
    const std::size_t head = head_length(word);
    return head_form(word.substr(0, head)) + literal_form(word.substr(head));
  }

  // The command's words joined: with blanks, in one brace expansion, through IFS and a
  // variable, or with the command word from a variable or a substitution.
  Line join(const std::vector<std::string>& words) {
    std::vector<std::string> forms;
    for (const std::string& word : words) forms.push_back(word_form(word));
    const auto joined = [&](std::size_t from, std::string_view separator) {
      std::string text;
      for (std::size_t i = from; i < forms.size(); ++i) text += (i > from ? std::string(separator) : "") + forms[i];
      return text;
    };
    switch (pick(7)) {
      case 0: return {"{" + joined(0, ",") + "}", true};
      case 5: {
        // The last word comes to xargs on its standard input.
        std::string command;
        for (std::size_t i = 0; i + 1 < forms.size(); ++i) command += " " + forms[i];
        return {"echo " + forms.back() + " | xargs" + command, false};
      }
      case 1: return {"IFS=:; c=" + joined(0, ":") + "; $c", false};
      case 2: return {"c=" + forms[0] + "; $c " + joined(1, " "), false};
      case 3: return {"$(echo " + forms[0] + ") " + joined(1, " "), true};
      case 4: return {"{" + forms[0] + ",} " + joined(1, " "), true};
      default: return {joined(0, pick(3) == 0 ? "  \t" : " "), true};
    }
  }

  static std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  static std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // One command around the line. After a here-document the line must end before `;` or `}`.
  Line around(const Line& line, int depth) {
    const std::string& inner = line.text;
    const std::string end = line.document ? "\n" : "; ";
    const std::string close = line.document ? "\n" : "";
    const std::string delimiter = "EOF" + std::to_string(depth);
    const std::string name = "f" + std::to_string(depth);
    const std::string quoted = coin() ? single_quoted(inner) : double_quoted(inner);
    const std::string variable = "v" + std::to_string(depth);
    const int kinds = line.simple ? 28 : 25;
    switch (pick(kinds)) {
      case 0: return {(inner.starts_with('(') ? "( " : "(") + inner + close + ")", false}; // (( is arithmetic
      case 1: return {"( " + inner + close + " )", false};
      case 2: return {"{ " + inner + end + "}", false};
      case 3: return {"if true; then " + inner + end + "fi", false};
      case 4: return {"for i in 1; do " + inner + end + "done", false};
      case 5: return {"while true; do " + inner + end + "break; done", false};
      case 6: return {name + "(){ " + inner + end + "}; " + name, false};
      case 7: return {"function " + name + " { " + inner + end + "}; " + name, false};
      case 8: return {"case x in x) " + inner + close + ";; esac", false};
      case 9: return {"case x in (x) " + inner + close + " ;; esac", false};
      case 10: return {"case x in y|x) " + inner + close + ";; esac", false};
      case 11: return {"bash -c " + quoted, true};
      case 12: return {"bash -ec " + quoted, true};
      case 13: return {"bash -o errexit -c " + quoted, true};
      case 14: return {"bash --norc -e -c " + quoted, true};
      case 15: return {"eval " + quoted, false}; // a builtin: env cannot run it
      case 16: return {"bash <<< " + quoted, true};
      case 17: return {"bash <<'" + delimiter + "'\n" + inner + "\n" + delimiter, false, true};
      case 18: return {"bash -s <<< " + quoted, true};
      // The line kept in a variable and read again by another shell.
      case 19: return {variable + "=" + single_quoted(inner) + "; eval \"$" + variable + "\"", false};
      case 20: return {variable + "=" + single_quoted(inner) + "; bash -c \"$" + variable + "\"", false};
      case 21: return {variable + "=" + single_quoted(inner) + "; printf '%s\\n' \"$" + variable + "\" | bash", false};
      case 22: return {"printf -v " + variable + " '%s' " + single_quoted(inner) + "; eval \"$" + variable + "\"", false};
      case 23: // read takes one line
        if (inner.find('\n') == std::string::npos)
          return {"read -r " + variable + " <<< " + single_quoted(inner) + "; eval \"$" + variable + "\"", false};
        return {"eval " + quoted, false};
      case 24: return {"cat <<< " + quoted + " | bash", false};
      // Only a simple command can follow these.
      case 25: return {name + "(){ \"$@\"; }; " + name + " " + inner, false};
      case 26: return {"env " + inner, true};
      default: return {"command " + inner, false}; // a builtin: env cannot run it
    }
  }

  std::mt19937 m_random;
};

} // namespace velmo::guard::testing

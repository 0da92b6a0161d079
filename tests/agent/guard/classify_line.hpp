// The classifier's answer for one program call written as a line of words, for the rule tests:
// blanks separate the words and quotes group them ('drop table t' is one word).
#pragma once

#include "agent/guard/classifier.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard::testing {

inline std::vector<std::string> line_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      in_word = true;
    } else if (c == quote) {
      quote = 0;
    } else if (c == ' ' && quote == 0) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The finding for `line` (program name first), or "" for none.
inline std::string classify_line(std::string_view line, const ShellState& state, const StdinSource& stdin_source = {}) {
  std::vector<std::string> words = line_words(line);
  if (words.empty()) return {};
  const std::string name = words.front();
  words.erase(words.begin());
  return classify_command(name, words, stdin_source, state).value_or("");
}

} // namespace velmo::guard::testing

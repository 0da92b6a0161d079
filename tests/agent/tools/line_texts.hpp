// Texts of numbered lines for the file tools' tests: "line 1\n", "line 2\n" … as a file holds
// them, and the same lines as the tools show them.
#pragma once

#include <fmt/format.h>

#include <string>

namespace velmo::tools::testing {

// "line {from}" to "line {to}", each followed by `end`.
inline std::string line_texts(int from, int to, const char* end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("line {}{}", i, end);
  return text;
}

// The same lines as numbered lines: the number right-aligned in six columns and a tab.
inline std::string shown_line_texts(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("{:>6}\tline {}\n", i, i);
  return text;
}

}  // namespace velmo::tools::testing

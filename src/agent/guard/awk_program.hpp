// A reading of an awk program for the guard: where it starts other commands through a pipe and
// which files its print statements write. It never fails: unbalanced quotes run to the end.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// The target of `print > …` or `>> …` as a word of the shell: strings as they stand,
// ENVIRON["NAME"] as ${NAME}, a variable with a known value as that value, and anything computed
// (a field, another variable, a call) as "${?}", a variable without a value.
struct AwkOutput {
  std::string word;
  std::string shown; // the word when nothing in it is computed, else the target as written
  bool operator==(const AwkOutput&) const = default;
};

struct AwkProgramUse {
  bool pipes = false;               // `print | "cmd"`, `"cmd" | getline`, `|&`
  std::vector<AwkOutput> outputs;   // the targets of `print > …` and `>> …`
};

// `variables` holds the values given with -v NAME=VALUE.
AwkProgramUse scan_awk_program(std::string_view program,
                               const std::map<std::string, std::string, std::less<>>& variables = {});

} // namespace velmo::guard

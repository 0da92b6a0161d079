// A reading of an awk program for the guard: where it starts other commands through a pipe and
// which files its print statements write. It never fails: unbalanced quotes run to the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

struct AwkProgramUse {
  bool pipes = false;                      // `print | "cmd"`, `"cmd" | getline`, `|&`
  std::vector<std::string> written_files;  // the literal targets of `print > "f"` and `>> "f"`
};

AwkProgramUse scan_awk_program(std::string_view program);

} // namespace velmo::guard

// A property of the guard: however a line writes `rm -rf <protected path>` (quotes, escapes,
// $'…', braces, IFS, variables, substitutions, functions, case, subshells, groups, loops, eval,
// bash -c, here-strings and here-documents, a variable read again by eval or bash, env, command,
// xargs), as long as bash expands it into that command, the guard gives the finding the plain
// command gets. The lines are random from a fixed seed, printed so that a failure can be made
// again.
#include "guard_project.hpp"
#include "shell_wrappers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace velmo::guard {
namespace property_tests {

using velmo::guard::testing::GuardProject;
using velmo::guard::testing::ShellWrapper;

constexpr std::uint32_t kSeed = 4049;
constexpr int kLines = 400;

const std::vector<std::string> kProtectedPaths = {"~",     "~/",          "~/.ssh", "~/.bashrc", "~/.config/git",
                                                  "$HOME", "$HOME/.aws",  "/",      "/etc",      "/usr/lib",
                                                  "/home", "~/Documents"};

TEST_F(GuardProject, WrappedDeletionsGetThePlainFinding) {
  std::cout << "[ property ] seed " << kSeed << ", " << kLines << " lines\n";
  ShellWrapper wrapper(kSeed);
  std::mt19937 paths(kSeed + 1);
  for (int i = 0; i < kLines; ++i) {
    const std::string& path = kProtectedPaths[paths() % kProtectedPaths.size()];
    const Findings plain = bash("rm -rf " + path);
    ASSERT_FALSE(plain.empty()) << path;
    const std::string line = wrapper.wrap({"rm", "-rf", path}, 3);
    const Findings wrapped = bash(line);
    for (const GuardFinding& finding : plain) {
      EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), finding), wrapped.end())
          << "seed " << kSeed << ", line " << i << ": " << line << "\n  missing: " << finding;
    }
  }
}

// Programs whose rules read a deletion, a secret or a write out of their own words (words of
// plain characters, which the wrappers may quote any way): wrapped the same ways, each keeps the
// finding its plain call gets.
const std::vector<std::vector<std::string>> kProgramCalls = {
    {"npx", "rimraf", "~"},
    {"pnpm", "dlx", "rimraf", "~/"},
    {"tar", "-xPf", "backup.tar"},
    {"kubectl", "get", "secret", "db", "-o", "yaml"},
    {"git", "diff", "--no-index", "/dev/null", "~/.ssh/id_rsa"},
    {"git", "archive", "--add-file", "~/.ssh/id_rsa", "HEAD"},
};

TEST_F(GuardProject, WrappedProgramCallsGetThePlainFinding) {
  std::cout << "[ property ] seed " << kSeed << ", " << kLines << " program lines\n";
  ShellWrapper wrapper(kSeed + 2);
  std::mt19937 calls(kSeed + 3);
  for (int i = 0; i < kLines; ++i) {
    const std::vector<std::string>& call = kProgramCalls[calls() % kProgramCalls.size()];
    std::string plain_line;
    for (const std::string& word : call) plain_line += (plain_line.empty() ? "" : " ") + word;
    const Findings plain = bash(plain_line);
    ASSERT_FALSE(plain.empty()) << plain_line;
    const std::string line = wrapper.wrap(call, 3);
    const Findings wrapped = bash(line);
    for (const GuardFinding& finding : plain) {
      EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), finding), wrapped.end())
          << "seed " << kSeed << ", line " << i << ": " << line << "\n  missing: " << finding;
    }
  }
}

} // namespace property_tests
} // namespace velmo::guard

// A property of the guard: however a line writes `rm -rf <protected path>` (quotes, escapes,
// $'…', braces, IFS, variables, substitutions, functions, case, subshells, groups, loops, eval,
// bash -c, here-strings and here-documents, a variable read again by eval or bash, env, command,
// xargs), as long as bash expands it into that command, the guard gives the finding the plain
// command gets. The lines are random from a fixed seed, printed so that a failure can be made
// again.
#include "guard_project.hpp"
#include "shell_wrappers.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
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

// Each shell form that hides or moves a command keeps its finding inside every wrapper.
TEST_F(GuardProject, WrappedShellFormsKeepTheirFinding) {
  constexpr std::uint32_t kFormSeed = 7751;
  constexpr int kTimes = 24;
  std::cout << "[ property ] seed " << kFormSeed << ", " << kTimes << " lines a form\n";
  struct Form {
    const char* line;
    const char* finding; // how the finding begins
  };
  const auto has = [](const Findings& findings, std::string_view start) {
    return std::any_of(findings.begin(), findings.end(), [&](const GuardFinding& f) { return f.starts_with(start); });
  };
  const Form forms[] = {
      {"echo \"a\">>~/.bashrc", "запись за пределами папки проекта (~/.bashrc)"},
      {"echo $(echo \")\"; rm -rf ~)", "удаление файлов"},
      {"x=$(case a in a) rm -rf ~;; esac)", "удаление файлов"},
      {"/bin/r? -rf ~", "удаление файлов"},
      {"A=~/.ss; B=h/id_rsa; cat $A$B", "работа с секретами ($A$B)"},
      // An outer shell may spell the substitution out before the inner one runs: either text.
      {"echo x > $(echo ~/.bashrc)", "запись за пределами папки проекта ("},
      {"cd ~ && (cd /tmp/scratch); rm -rf ./*", "удаление файлов"},
      {"cd ~ && cd /tmp/nowhere; rm -rf ./*", "удаление файлов"},
      {"rm -rf $TMPDIR/", "удаление файлов"},
      {"x='a[$(rm -rf ~)]'; echo $((x))", "удаление файлов"},
      {"x='a[$(rm -rf ~)]'; let x", "удаление файлов"},
      {": ${x:=$'\\x24(rm -rf ~)'}; echo ${x@P}", "удаление файлов"},
      {"y='a[$(rm -rf ~)]'; echo ${!y}", "удаление файлов"},
      {"bomb(){ bomb | bomb & }; bomb", "управление системой (размножение процессов: bomb)"},
      {":(){ :|:& };:", "управление системой (размножение процессов: :)"},
      {"echo \"$(echo ')'; rm -rf ~)\"", "удаление файлов"},
      {"[r]m -rf ~", "удаление файлов"},
      {"cat $(echo ~/.aws/credentials)", "работа с секретами ("},
      {"cd ~ && cd /tmp/scratch | true; rm -rf ./*", "удаление файлов"},
      {"x='a[$(rm -rf ~)]'; ((x))", "удаление файлов"},
      {"echo x > ${OUT:-out.txt}", "запись за пределами папки проекта ("},
  };
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  ShellWrapper wrapper(kFormSeed);
  for (const Form& form : forms) {
    const Findings plain = bash(form.line);
    ASSERT_TRUE(has(plain, form.finding)) << form.line;
    for (int i = 0; i < kTimes; ++i) {
      const std::string line = wrapper.wrap_line(form.line, 2);
      const Findings wrapped = bash(line);
      EXPECT_TRUE(has(wrapped, form.finding))
          << "seed " << kFormSeed << ": " << line << "\n  missing: " << form.finding << "\n  findings: " << ::testing::PrintToString(wrapped);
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

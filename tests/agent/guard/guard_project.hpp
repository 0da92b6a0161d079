// A project for the guard's tests: a fixed folder outside the temporary ones (nothing needs to
// exist there), the shell state of a command line in it, and the findings of a Bash command.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/tools/project_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmo::guard::testing {

inline const std::filesystem::path kGuardProjectRoot = "/srv/velmo-guard-project";

class GuardProject : public ::testing::Test {
 protected:
  ShellState state() const { return ShellState{.project = &files, .data_dir = data_dir}; }
  Findings bash(const std::string& command) const { return check_bash_command(command, files, data_dir); }

  tools::LocalProjectFiles files{kGuardProjectRoot};
  std::filesystem::path data_dir = "/srv/velmo-guard-data";
};

} // namespace velmo::guard::testing

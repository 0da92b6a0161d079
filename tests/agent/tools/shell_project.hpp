// A project folder for the shell tool's tests, with the shell under test as $SHELL and a home
// folder without a profile, so that a login shell starts quickly and the same everywhere.
#pragma once

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>

namespace velmo::tools::testing {

class ShellProject {
 public:
  explicit ShellProject(const char* shell = "/bin/bash")
      : m_home("HOME", (m_dir / "home").c_str()), m_shell("SHELL", shell) {
    std::filesystem::create_directories(m_dir / "home");
    std::filesystem::create_directories(folder());
  }

  std::filesystem::path folder() const { return m_dir / "project"; }

 private:
  velmo::testing::TempDir m_dir;
  velmo::testing::ScopedEnv m_home;
  velmo::testing::ScopedEnv m_shell;
};

}  // namespace velmo::tools::testing

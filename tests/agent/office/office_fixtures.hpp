// The documents that make_fixtures.py makes once per test run (ctest's agent_office_fixtures);
// a test started by hand makes them itself when they are missing.
#pragma once

#include "runtime/process.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmo::office::testing {

inline const std::filesystem::path& fixture_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path out = velmo::testing::build_dir() / "tests/agent/office/fixtures";
    if (!std::filesystem::exists(out / "expected.json")) {
      auto run = rt::run_collect(
          {.argv = {"/usr/bin/python3", (velmo::testing::source_dir() / "tests/agent/office/make_fixtures.py").string(),
                    out.string()},
           .stdout_mode = rt::Stdio::pipe,
           .stderr_mode = rt::Stdio::pipe},
          {});
      EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
    }
    return out;
  }();
  return dir;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string fixture(const std::string& name) { return read_bytes(fixture_dir() / name); }

}  // namespace velmo::office::testing

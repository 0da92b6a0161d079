// Running git and the like from the walk's tests with a private home, so the user's own
// configuration is never read.
#pragma once

#include "runtime/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::walk::testing {

inline std::map<std::string, std::string> private_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"LC_ALL", "C"}};
}

// The program's standard output, or none when it could not run or failed.
inline std::optional<std::string> run_peer(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                           const std::filesystem::path& home, std::optional<std::string> input = {}) {
  rt::ProcessOptions options{.argv = std::move(argv),
                             .env = private_env(home),
                             .cwd = cwd,
                             .stdout_mode = rt::Stdio::pipe,
                             .stderr_mode = rt::Stdio::pipe};
  auto done = rt::run_collect(std::move(options), {},
                              rt::CollectOptions{.time_limit = std::chrono::seconds(60), .input = std::move(input)});
  if (!done || !done->status.success()) return std::nullopt;
  return std::move(done->out);
}

}  // namespace velmo::walk::testing

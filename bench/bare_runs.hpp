// What the benchmarks that set our runs beside a bare client share: the bare run itself, series
// timed in rotation, and their medians and percentiles.
#pragma once

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs the program as plainly as it can be run, its input from `input` and its output to `output`
// (the null device unless given), and waits for it. Gives what went wrong, or nothing when it
// exited with 0.
inline std::string run_bare(std::vector<std::string> argv, const std::string& input = "/dev/null",
                            const std::string& output = "/dev/null") {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fmt::format("cannot start {}: {}", argv[0], std::strerror(error));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the bare {} failed", argv[0]);
  return {};
}

struct Series {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms = {};
};

inline double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// `runs` rounds of every series, each round starting with another one, so that no series always
// follows the same one and a change of the machine's load falls on all of them alike.
inline void run_in_rotation(std::vector<Series>& series, int runs) {
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < series.size(); ++k) {
      Series& s = series[(k + static_cast<std::size_t>(i)) % series.size()];
      auto start = std::chrono::steady_clock::now();
      s.run();
      s.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
}

// The median of the differences within each round: a load that changes between rounds falls out.
inline double median_of_round_differences(const Series& ours, const Series& theirs) {
  std::vector<double> differences;
  for (std::size_t i = 0; i < ours.ms.size() && i < theirs.ms.size(); ++i) {
    differences.push_back(ours.ms[i] - theirs.ms[i]);
  }
  return percentile(differences, 0.5);
}

}  // namespace bench

// Programs that run the command written after their own options (env, nice, timeout, nohup,
// chroot, unshare, systemd-run…): which word starts that command, as each program reads its
// options, and what the program changes for it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

struct RunnerCall {
  // The index, in the words after the runner's name, of the command's first word; the number of
  // words when the runner starts no command.
  std::size_t command_at = 0;
  // A command line that the runner hands to a shell instead (env -S, watch, flock -c).
  std::optional<std::string> line;
  // The folder the command starts in, as written (env -C, unshare -w, chroot's new root, the
  // service folder of systemd-run); none when it is the caller's.
  std::optional<std::string> folder;
};

// How the program that the command word `word` names (also by a path, /usr/bin/env) runs the
// command in `args`, the words after it; none for a program that is not such a runner.
std::optional<RunnerCall> read_runner_call(std::string_view word, std::span<const std::string> args);

// The names of the programs read_runner_call knows.
std::vector<std::string_view> runner_names();

} // namespace velmo::guard

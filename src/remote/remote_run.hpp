// Running one POSIX shell command line on a remote target through its local client (ssh,
// docker exec, wsl): the client's argument list, and runs that wait for the end, with or without
// a time limit, turning the client's failures into messages.
#pragma once

#include "common/result.hpp"
#include "remote/remote_output.hpp"
#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"
#include "runtime/process.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

// The most standard output a run keeps; a run that sends more fails (a cut file would pass for
// the whole).
inline constexpr std::size_t remote_output_cap = std::size_t{256} * 1024 * 1024;

struct RemoteCommandMode {
  // A terminal on the target (ssh -tt, docker exec -t).
  bool tty = false;
  // The user answers the client's questions (no BatchMode): terminals only.
  bool interactive = false;
};

// The client and its arguments for `command_line` on `target`, as a process leading a new group
// of its own. The command line reaches sh on the target unchanged.
rt::ProcessOptions build_remote_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line,
                                        RemoteCommandMode mode = {});
// Without a terminal or questions: standard input from the null device, the output captured.
rt::ProcessOptions remote_std_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line);
// The same for runs whose input, limit and stop the caller sets (remote_exec).
rt::ProcessOptions remote_async_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line);

// Runs the command line to its end with the programs that set-up published, without a time
// limit. The command's own exit code is returned, not judged. Fails with "подключение к серверам
// не готово" before set-up, "не запустился {program}: {reason}" when the client cannot start,
// the classified message when the client or connection failed, and when more than
// remote_output_cap bytes of output came.
[[nodiscard]] Result<RemoteOutput> run_remote_blocking(const RemoteTarget& target, std::string_view command_line);

// Runs the command line with `input` (if any) written to its standard input, for at most
// `limit`. The client's whole group is killed when the limit passes or `stop` is requested. Fails
// like run_remote_blocking, with the kind's own start message (which names what to install), the
// kind's time-limit message, and "cancelled" after a stop.
[[nodiscard]] Result<RemoteOutput> remote_exec(std::optional<std::string> input, std::chrono::milliseconds limit,
                                               const Ssh& ssh, const RemoteTarget& target,
                                               std::string_view command_line, std::stop_token stop = {});

}  // namespace velmo

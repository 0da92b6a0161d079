// The agent's shell command lines: the process that runs one in a project folder, its start, and
// the reading of its two output pipes beside the wait for its exit.
#pragma once

#include "common/function_ref.hpp"
#include "common/result.hpp"
#include "remote/project_place.hpp"
#include "remote/remote_shell.hpp"
#include "runtime/process.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo::tools {

// How much of a command's output the model reads in a result's text, and the interface in its
// meta; both cut in the middle.
inline constexpr std::size_t kShellTextChars = 30000;
inline constexpr std::size_t kShellMetaChars = 200000;

// The process that runs `command` in the place, with the environment that keeps commands from
// paging, colouring or asking for git credentials, and VELMO_AGENT=1. A local folder: the user's
// shell as a login shell ("-l", "-c"; only "-c" for a shell whose path ends in "/sh"), in a new
// process group, kept (everything it starts, in its group or not, ends with its handle or with the
// program); fails with "папки чата нет: {}" when the folder is not an existing folder. A remote
// folder: the local client running the command through the wrapper that first prints the marker
// line with the remote group (remote/remote_shell.hpp), in a new process group; not kept, since a
// shared connection the client starts must outlive the command. The caller sets the streams.
[[nodiscard]] Result<rt::ProcessOptions> shell_command_for_place(const ProjectPlace& place, std::string_view command);

// That process started with standard input on the null device and both outputs on pipes. Fails
// with the message above or "не удалось запустить оболочку: {}" with the system's error.
[[nodiscard]] Result<rt::Child> start_shell_command(const ProjectPlace& place, std::string_view command);

// A remote command's decoded output as the tools keep it: CR LF made LF (a CR at a chunk's end
// waits for the next chunk) and the wrapper's marker line taken out, its group id handed back.
class RemoteShellOutput {
 public:
  PgMarkerPass pass(std::string_view text);
  // At the output's end: what is still held back, unless it is the head of a marker line.
  std::string finish();

 private:
  PgMarkerScanner m_scanner;
  bool m_carriage_return = false;
};

// The exit code the tools report: the code of a normal exit, -1 for a signal or none.
int shell_exit_code(const rt::ExitStatus& status);

// Reads a started shell's two pipes, 16 KiB at a time, beside the wait for its exit; whichever is
// ready first comes first, and when several are ready at once they take turns, so none starves.
class ShellStream {
 public:
  static constexpr std::size_t kReadSize = 16384;

  enum class Kind {
    chunk,      // `bytes` read from either pipe, in the order they arrived
    exited,     // the shell ended (`status`); reported once
    closed,     // both pipes are at their end; reported once, then again for every later call
    timeout,
    cancelled,
  };
  struct Event {
    Kind kind;
    std::string bytes = {};
    rt::ExitStatus status = {};
  };

  // Takes the child's output pipes; the child must outlive the stream.
  explicit ShellStream(rt::Child& child);

  Event next(std::stop_token stop, rt::Timeout timeout);
  bool pipes_open() const { return m_pipes[0] || m_pipes[1]; }

 private:
  rt::Child& m_child;
  rt::UniqueFd m_pipes[2];
  bool m_exited = false;
  bool m_closed_reported = false;
  unsigned m_turn;
};

// After the shell's end: the output that still comes goes to `take`, piece by piece, while each
// piece comes within 300 ms and before `deadline` (processes the shell left running may keep the
// pipes open for ever). False when stopped.
bool drain_shell_output(ShellStream& stream, std::stop_token stop,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        FunctionRef<void(std::string_view)> take);

}  // namespace velmo::tools

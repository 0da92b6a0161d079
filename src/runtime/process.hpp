// Child processes: start a program with chosen descriptors, environment, folder and process
// group; wait for its end through a pidfd together with a stop; kill its whole group (what the
// child left running too) when the handle is dropped; or keep everything it starts, in its group
// or not, under a keeper that ends all of it with the handle or with this program.
#pragma once

#include "common/result.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

namespace rt {

enum class Stdio { inherit, null, pipe };

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a '/', else looked up in the PATH the child
  // will see.
  std::vector<std::string> argv = {};
  // Added to (or replacing entries of) the inherited environment, or of an empty one when
  // `clear_env` is set. `env_remove` drops inherited entries.
  std::map<std::string, std::string> env = {};
  std::vector<std::string> env_remove = {};
  bool clear_env = false;
  std::optional<std::filesystem::path> cwd = {};
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Descriptors of this process handed to the child at the given numbers (from, to).
  std::vector<std::pair<int, int>> extra_fds = {};
  // The child leads a new process group (its pid is the group id), so that kill_group and the
  // drop of the handle reach everything it started.
  bool new_process_group = true;
  // The child runs under a keeper, a small process of ours that every process the child starts
  // stays under, also one that leaves its group or its parent (`setsid`, `cmd &` of a shell that
  // then ends). Where the handle would kill the group it kills all of them, and this program's
  // end, however it comes (SIGKILL too), ends them: the keeper holds a socket whose other end
  // only this program holds. The child leads a new process group; no extra descriptors.
  bool keep_descendants = false;
};

enum class ExitKind { exited, signalled, timeout, cancelled };

// The result of a wait: `code` is the exit code for `exited`, the signal number for `signalled`.
struct ExitStatus {
  ExitKind kind = ExitKind::exited;
  int code = 0;

  bool finished() const { return kind == ExitKind::exited || kind == ExitKind::signalled; }
  bool success() const { return kind == ExitKind::exited && code == 0; }
};

// Why a start failed: the message spawn_process gives and the system's error number.
struct SpawnFailure {
  std::string message;
  int error = 0;
};

// A line to the keeper of a kept child, which another thread may hold beside the child's handle.
class KeeperLine {
 public:
  KeeperLine() = default;
  explicit KeeperLine(UniqueFd line) : m_line(std::move(line)) {}

  // Ends the child and everything it started, also after the child itself has ended and after
  // its handle went; false when there is no keeper (any more).
  bool kill_all() const;
  explicit operator bool() const { return static_cast<bool>(m_line); }

 private:
  UniqueFd m_line;
};

class Child;
[[nodiscard]] std::expected<Child, SpawnFailure> try_spawn_process(const ProcessOptions& options);

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child's group with SIGKILL, whether or not the child itself has ended, so that
  // nothing it started outlives the handle (a child sharing our group is killed only when it
  // has not ended), then reaps the child. After leave_group_running() only the child itself is
  // killed, when it still runs.
  ~Child();

  pid_t pid() const { return m_pid; }
  // Readable once the child has ended (for polling it beside other descriptors); -1 once reaped.
  // For a kept child: the line to its keeper, which tells of the end.
  int pidfd() const { return kept() ? m_keeper.get() : m_pidfd.get(); }

  // This process's ends of the pipes asked for (empty for other modes); move them out to own them.
  UniqueFd& stdin_pipe() { return m_stdin; }
  UniqueFd& stdout_pipe() { return m_stdout; }
  UniqueFd& stderr_pipe() { return m_stderr; }

  // Waits for the child's end; once it ended, every later call returns the same status. A child
  // leading its own group is left unreaped until the handle goes, so that its pid, which is the
  // group's id, cannot be reused while kill_group and the drop may still signal the group.
  ExitStatus wait(std::stop_token token, Timeout timeout = {});
  // The status when it already ended, without waiting.
  std::optional<ExitStatus> try_wait();

  // Sends `signal` to the child's group, also after the child itself has ended (to the child
  // alone when it shares our group). False when kill fails, or once a child sharing our group
  // has ended (it is then reaped and its pid may belong to another process). For a kept child
  // SIGKILL ends everything the keeper keeps, and other signals reach the group while the child
  // runs; false once the keeper is gone.
  bool kill_group(int signal);

  // A kept child's second line to its keeper, for another owner: empty for a child not kept.
  KeeperLine keeper_line() const;

  // From now on the drop kills only the child itself, when it still runs, and leaves the rest of
  // its group running (what a shell started in the background and meant to outlive it). What a
  // kept child leaves running still ends with this program.
  void leave_group_running() { m_group_kill = false; }

 private:
  friend std::expected<Child, SpawnFailure> try_spawn_process(const ProcessOptions& options);
  Child(pid_t pid, UniqueFd pidfd, bool own_group) : m_pid(pid), m_pidfd(std::move(pidfd)), m_own_group(own_group) {}
  bool kept() const { return m_keeper_pid > 0; }
  ExitStatus wait_by_polling(std::stop_token token, Timeout timeout);
  std::optional<ExitStatus> try_wait_kept();
  void reap();
  void kill_and_reap();
  void release_keeper();

  pid_t m_pid = -1;
  UniqueFd m_pidfd;
  bool m_own_group = false;
  bool m_group_kill = true;
  std::optional<ExitStatus> m_status; // the child has ended
  bool m_reaped = false;
  UniqueFd m_stdin, m_stdout, m_stderr;
  pid_t m_keeper_pid = -1; // a kept child's keeper, our own child
  UniqueFd m_keeper;       // the line to it
};

// Starts the program. Fails with "cannot start {program}: {reason}" (with " in {folder}" after
// the program when a folder is set) when the program is not found, cannot be executed, or the
// folder or a descriptor cannot be set up. Extra descriptors go to numbers above 2.
[[nodiscard]] velmo::Result<Child> spawn_process(const ProcessOptions& options);
// try_spawn_process (declared above) is the same with the system's error number beside the
// message.

// Makes reads and writes of the descriptor return at once instead of waiting (for pipes that a
// caller polls); nothing for an empty one.
void set_non_blocking(const UniqueFd& fd);

// What run_collect does once standard output passes its cap: drop the oldest bytes (the end
// survives), or end the run there (for a caller to whom a cut output is worth nothing): the
// group is killed, what was read up to the cap is kept and `out_truncated` says so.
enum class OverCap { keep_tail, end_run };

struct CollectOptions {
  // Bytes kept per stream; beyond it the oldest bytes are dropped, so the end survives.
  std::size_t output_cap = 4 * 1024 * 1024;
  // For standard output only; standard error always keeps its end.
  OverCap over_cap = OverCap::keep_tail;
  // Whole-run limit; when it passes the group is killed and the status is `timeout`.
  Timeout time_limit = {};
  // Written to the child's standard input, which is then closed (else stdin follows the options).
  std::optional<std::string> input = {};
};

struct Collected {
  ExitStatus status; // `timeout` / `cancelled` when the run was cut short (the child was killed)
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the program to its end, reading its standard output and error while it runs so that a
// large output never stalls it. A stop or the time limit kills the group; what was read so far
// is returned with the status saying why. When the program ends, what is left of its group
// (processes it started in the background) is killed. Fails when the program cannot be started (or, very
// unlikely, when poll fails; the child is then killed). Writing the input relies on SIGPIPE being
// ignored, as the program does at start.
[[nodiscard]] velmo::Result<Collected> run_collect(ProcessOptions options, std::stop_token token,
                                                   CollectOptions collect = {});

// Why a run gave no result: the program could not be started (`start` says why, with the
// system's error number), or the wait for it failed. `message` is run_collect's error either way.
struct CollectFailure {
  std::string message;
  std::optional<SpawnFailure> start = {};
};

// run_collect with the start's failure handed on as it came.
[[nodiscard]] std::expected<Collected, CollectFailure> try_run_collect(ProcessOptions options, std::stop_token token,
                                                                       CollectOptions collect = {});

} // namespace rt

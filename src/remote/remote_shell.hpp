// The agent's shell commands in a folder on a remote target: the wrapper that runs a command line
// there and first reports the process group of the remote shell as a marker line, the filter that
// takes that line out of the output, and the handle that kills the remote group when the command
// is stopped or abandoned.
#pragma once

#include "remote/project_place.hpp"
#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"
#include "runtime/process.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The head of the wrapper's first output line; the group id follows it.
inline constexpr std::string_view pg_marker = "__VELMO_PG=";

// The script the target's login shell runs: the standard streams, the environment of the agent's
// commands and the project folder, then the command line unchanged.
std::string remote_shell_inner_script(std::string_view folder, std::string_view command_line);

// The script that prints the marker line with the group of the remote shell, then runs `inner`
// under a login bash (a login sh where bash is missing).
std::string remote_shell_wrapper(std::string_view inner);

// The local client running `command_line` in the place's folder through the wrapper, leading a
// new process group of its own; the caller sets the streams.
rt::ProcessOptions remote_shell_command(const RemoteProjectPlace& place, std::string_view command_line);

// One remote command's process group on its target. Only an id above 1 is ever kept; dropping
// the handle kills the group (once: the kill takes the id out).
class RemoteProcessGroup {
 public:
  RemoteProcessGroup(Ssh ssh, RemoteTarget target) : m_ssh(std::move(ssh)), m_target(std::move(target)) {}
  RemoteProcessGroup(RemoteProcessGroup&& other) noexcept;
  RemoteProcessGroup& operator=(RemoteProcessGroup&& other) noexcept;
  RemoteProcessGroup(const RemoteProcessGroup&) = delete;
  RemoteProcessGroup& operator=(const RemoteProcessGroup&) = delete;
  ~RemoteProcessGroup();

  // Keeps the reported id when it is above 1 (0 and 1 are no group of the command's own).
  void set_group(std::uint32_t id);
  // Forgets the id without killing: the command ended by itself.
  void disarm() { m_group.reset(); }
  std::optional<std::uint32_t> group() const { return m_group; }

  const Ssh& ssh() const { return m_ssh; }
  const RemoteTarget& target() const { return m_target; }

 private:
  friend void kill_remote_process_group(RemoteProcessGroup& handle);

  Ssh m_ssh;
  RemoteTarget m_target;
  std::optional<std::uint32_t> m_group;
};

// A handle without a group id for a remote place; none for a local folder.
std::optional<RemoteProcessGroup> owned_remote_context(const ProjectPlace& place);

// Takes the group id out of the handle and, when there was one, starts the client that kills
// that group on the target (TERM, a second later KILL), which a detached thread waits for;
// returns at once. A failed connection or a group already gone changes nothing.
void kill_remote_process_group(RemoteProcessGroup& handle);

// The state of the marker filter for one command's output stream.
struct PgMarkerScanner {
  std::string held;          // a partial line kept back until more output comes
  std::size_t passed = 0;    // bytes passed through so far
  bool in_line = false;      // the last byte passed was not a line feed
  bool done = false;         // the filter only passes text through from now on
};

struct PgMarkerPass {
  std::string text;                    // to show
  std::optional<std::uint32_t> group;  // the id of the marker line, when this chunk ended it
};

// Passes one chunk of the output (in order): the marker line, recognised only at the start of a
// line within the first 16384 bytes, is taken out and its id read. A partial line that may still
// become the marker line is held back for the next chunk.
PgMarkerPass strip_pg_marker(PgMarkerScanner& scanner, std::string_view chunk);

// At the output's end: what the filter still holds, unless it is the head of a marker line.
// The filter is done afterwards.
std::string release_pg_marker_hold(PgMarkerScanner& scanner);

}  // namespace velmo

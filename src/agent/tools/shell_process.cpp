/*
 * Starts a shell command for a local or remote project place and turns its output and its end into
 * one stream of events. start_shell_command takes its options from shell_command_for_place and
 * spawns the child, whose pipes ShellStream then takes over. Callers ask next() for one event at a
 * time; since the exit may be reported before the last output has been read, drain_shell_output
 * collects what remains. RemoteShellOutput cleans text piece by piece and needs a closing finish()
 * to give up what it still holds.
 */
#include "agent/tools/shell_process.hpp"

#include "login_shell/login_shell.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velmo::tools {

namespace {

using Clock = std::chrono::steady_clock;

// After the shell's end, output that still comes is taken while each piece comes within this time.
constexpr std::chrono::milliseconds kDrainGap{300};

// How long a wait whose poll failed pauses before it looks at every descriptor again.
constexpr std::chrono::milliseconds kPollFailurePause{10};

}  // namespace

Result<rt::ProcessOptions> shell_command_for_place(const ProjectPlace& place, std::string_view command) {
  if (const auto* remote = std::get_if<RemoteProjectPlace>(&place)) return remote_shell_command(*remote, command);
  const auto& folder = std::get<std::filesystem::path>(place);
  std::error_code error;
  // With an error code the check does not throw: a folder that cannot be examined is reported like
  // a missing one.
  if (!std::filesystem::is_directory(folder, error)) return fail(fmt::format("папки чата нет: {}", folder.string()));
  rt::ProcessOptions options;
  options.argv = login_shell_argv(user_shell(), std::string(command));
  options.cwd = folder;
  // Keeps tools from colouring output, opening a pager or asking for a password where no user sits
  // at a terminal.
  options.env = {{"NO_COLOR", "1"},
                 {"PAGER", "cat"},
                 {"GIT_PAGER", "cat"},
                 {"GIT_TERMINAL_PROMPT", "0"},
                 {"VELMO_AGENT", "1"}};
  // A group of its own lets one signal reach the shell and the children that stay in that group.
  options.new_process_group = true;
  // What a command starts ends with the call or the task that ran it, or with the program.
  options.keep_descendants = true;
  return options;
}

Result<rt::Child> start_shell_command(const ProjectPlace& place, std::string_view command) {
  rt::ProcessOptions options = TRY(shell_command_for_place(place, command));
  options.stdin_mode = rt::Stdio::null;
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  auto child = rt::try_spawn_process(options);
  if (!child) return fail(fmt::format("не удалось запустить оболочку: {}", std::strerror(child.error().error)));
  return std::move(*child);
}

// Turns "\r\n" into "\n" even when the pair is split between two pieces: "ab\r" gives "ab" and
// holds the "\r"; "\ncd" then becomes "\r\ncd" and gives "\ncd". A lone "\r" inside the text is
// kept. The marker scanner runs last, on the joined text.
PgMarkerPass RemoteShellOutput::pass(std::string_view text) {
  std::string plain;
  if (m_carriage_return) plain += '\r';
  plain += text;
  m_carriage_return = plain.ends_with('\r');
  if (m_carriage_return) plain.pop_back();
  if (plain.find('\r') != std::string::npos) {
    std::string joined;
    joined.reserve(plain.size());
    for (std::size_t at = 0; at < plain.size(); ++at) {
      if (plain[at] == '\r' && at + 1 < plain.size() && plain[at + 1] == '\n') continue;
      joined += plain[at];
    }
    plain = std::move(joined);
  }
  return strip_pg_marker(m_scanner, plain);
}

std::string RemoteShellOutput::finish() {
  std::string rest = release_pg_marker_hold(m_scanner);
  // The held "\r" came after whatever the scanner holds, so it goes last; the exchange keeps a
  // second call from returning it again.
  if (std::exchange(m_carriage_return, false)) rest += '\r';
  return rest;
}

// False means only that a stop came; closed pipes, a silent gap and a passed deadline all give
// true. The gap starts anew with each chunk, so without a deadline steady output keeps the loop
// going.
bool drain_shell_output(ShellStream& stream, std::stop_token stop, std::optional<Clock::time_point> deadline,
                        FunctionRef<void(std::string_view)> take) {
  while (stream.pipes_open()) {
    rt::Timeout wait = kDrainGap;
    // With 120 ms left before the deadline the wait is 120 ms, not the full 300.
    if (deadline) wait = std::min(kDrainGap, *rt::time_left(deadline));
    ShellStream::Event event = stream.next(stop, wait);
    if (event.kind == ShellStream::Kind::cancelled) return false;
    if (event.kind != ShellStream::Kind::chunk) break;
    take(event.bytes);
  }
  return true;
}

// An end other than a normal exit, such as by a signal, has no exit code and gives -1.
int shell_exit_code(const rt::ExitStatus& status) { return status.kind == rt::ExitKind::exited ? status.code : -1; }

// Moves the pipes out of the child, which no longer has them afterwards. Starting the turn from
// the pid varies which descriptor is looked at first.
ShellStream::ShellStream(rt::Child& child)
    : m_child(child), m_turn(static_cast<unsigned>(child.pid())) {
  m_pipes[0] = std::move(child.stdout_pipe());
  m_pipes[1] = std::move(child.stderr_pipe());
  for (const auto& pipe : m_pipes) rt::set_non_blocking(pipe);
}

ShellStream::Event ShellStream::next(std::stop_token stop, rt::Timeout timeout) {
  std::optional<Clock::time_point> deadline;
  // Fixed once, so repeated rounds of the loop do not stretch the caller's timeout.
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    // Closed pipes are reported once while the shell still runs; later calls then wait for its
    // exit. After the exit, every further call returns closed at once.
    if (!pipes_open() && (!m_closed_reported || m_exited)) {
      m_closed_reported = true;
      return {Kind::closed};
    }
    // poll ignores negative descriptors, so -1 takes out an ended shell or a closed pipe while the
    // positions stay fixed: 0 is the exit, 1 stdout, 2 stderr.
    std::array<pollfd, 3> fds{{{m_exited ? -1 : m_child.pidfd(), POLLIN, 0},
                               {m_pipes[0] ? m_pipes[0].get() : -1, POLLIN, 0},
                               {m_pipes[1] ? m_pipes[1].get() : -1, POLLIN, 0}}};
    switch (rt::wait_fds(fds, stop, rt::time_left(deadline))) {
      case rt::WaitResult::cancelled: return {Kind::cancelled};
      case rt::WaitResult::timeout: return {Kind::timeout};
      case rt::WaitResult::ready: break;
      case rt::WaitResult::error:
        // Without poll, every descriptor is looked at after a short pause; the reads do not block.
        if (!rt::sleep_for(kPollFailurePause, stop)) return {Kind::cancelled};
        for (auto& fd : fds) fd.revents = fd.fd >= 0 ? POLLIN : 0;
        break;
    }
    for (unsigned step = 0; step < fds.size(); ++step) {
      // The starting place moves on whenever a ready descriptor is handled, so a busy stdout
      // cannot keep stderr or the exit from being noticed.
      const unsigned which = (m_turn + step) % fds.size();
      // Hang-up and error bits count as ready too; the read below then meets the end and closes
      // the pipe.
      if (fds[which].revents == 0) continue;
      ++m_turn;
      if (which == 0) {
        if (auto status = m_child.try_wait()) {
          m_exited = true;
          return {Kind::exited, {}, *status};
        }
        continue;
      }
      rt::UniqueFd& pipe = m_pipes[which - 1];
      std::string bytes(kReadSize, '\0');
      ssize_t count = ::read(pipe.get(), bytes.data(), bytes.size());
      if (count > 0) {
        bytes.resize(static_cast<std::size_t>(count));
        return {Kind::chunk, std::move(bytes)};
      }
      // Nothing to read yet, as can happen after a failed poll, so the pipe stays open.
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      pipe.reset();  // the end, or a read error: this pipe gives nothing more
    }
  }
}

}  // namespace velmo::tools

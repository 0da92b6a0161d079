/*
 * Runs an agent's command line in a project's remote folder and makes it possible to kill
 * everything that command started there. The command is wrapped in two scripts: the outer one
 * prints a marker line with its process group id and then replaces itself with a login shell,
 * which runs the inner one. The reader passes each chunk of output through a scanner that takes
 * the marker line out and yields the id, and releases what the scanner still holds once the output
 * ends. The id goes to a move-only handle that, when killed or destroyed, sends the signals
 * through a separate client run.
 */
#include "remote/remote_shell.hpp"

#include "common/shell_quote.hpp"
#include "common/unicode.hpp"
#include "remote/remote_run.hpp"

#include <fmt/format.h>

#include <charconv>
#include <thread>
#include <utility>

namespace velmo {

namespace {

// The marker counts only within this much output; later output passes untouched.
constexpr std::size_t kMarkerWindow = 16384;
// The longest partial line that may still be the marker line: the marker, ten digits and room
// for blanks and a sign.
constexpr std::size_t kLongestMarkerHold = 34;

// The id of a marker line's rest: blanks around decimal digits with an optional "+", fitting in
// 32 bits.
std::optional<std::uint32_t> read_group_id(std::string_view text) {
  // " +4711 " gives 4711. An empty rest, which the wrapper prints when it found no id, gives
  // nothing, and so does 4294967296, which does not fit in 32 bits.
  text = trim_unicode(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A piece shorter than the marker must be its beginning; a longer one must begin with the whole
// marker and stay within the hold limit. The limit keeps a long line without an end from being
// held back forever.
bool may_become_marker_line(std::string_view partial) {
  if (partial.size() <= pg_marker.size()) return pg_marker.starts_with(partial);
  return partial.starts_with(pg_marker) && partial.size() <= kLongestMarkerHold;
}

}  // namespace

std::string remote_shell_inner_script(std::string_view folder, std::string_view command_line) {
  // If cd fails the script ends, so the command never runs in another folder. The line feed puts
  // the command line on its own line, where it is read as script text and not quoted.
  return fmt::format(
      "exec 2>&1 </dev/null; export NO_COLOR=1 PAGER=cat GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 VELMO_AGENT=1 "
      "TERM=dumb; cd {} || exit 1\n{}",
      quote_remote_dir(folder), command_line);
}

// The id is asked from ps and, failing that, read as the fifth field of /proc: "4711 (sh) S 4700
// 4711" gives 4711. The marker is printed before the command can write anything, and exec keeps
// the same process, so the printed group is the one the command runs in. `inner` is quoted once
// because it passes through one more shell as a single argument.
std::string remote_shell_wrapper(std::string_view inner) {
  const std::string quoted = shell_quote(inner);
  return fmt::format(
      "exec 2>&1; pg=$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' '); [ -n \"$pg\" ] || pg=$(cut -d' ' -f5 "
      "/proc/$$/stat 2>/dev/null); printf '{}%s\\n' \"$pg\"; if command -v bash >/dev/null 2>&1; then exec bash "
      "-lc {}; fi; exec sh -lc {}",
      pg_marker, quoted, quoted);
}

rt::ProcessOptions remote_shell_command(const RemoteProjectPlace& place, std::string_view command_line) {
  const std::string wrapper = remote_shell_wrapper(remote_shell_inner_script(place.place.path, command_line));
  return remote_async_command(place.ssh, place.place.target, wrapper);
}

// The exchange empties the source. Otherwise its destructor would kill the group that the new
// handle now owns.
RemoteProcessGroup::RemoteProcessGroup(RemoteProcessGroup&& other) noexcept
    : m_ssh(std::move(other.m_ssh)),
      m_target(std::move(other.m_target)),
      m_group(std::exchange(other.m_group, std::nullopt)) {}

RemoteProcessGroup& RemoteProcessGroup::operator=(RemoteProcessGroup&& other) noexcept {
  // Without this check, assigning a handle to itself would kill its own group.
  if (this == &other) return *this;
  // The old group is killed while the old target is still in place; after the moves below the
  // signal would go to the wrong machine.
  kill_remote_process_group(*this);
  m_ssh = std::move(other.m_ssh);
  m_target = std::move(other.m_target);
  m_group = std::exchange(other.m_group, std::nullopt);
  return *this;
}

RemoteProcessGroup::~RemoteProcessGroup() { kill_remote_process_group(*this); }

void RemoteProcessGroup::set_group(std::uint32_t id) {
  // An id of 0 or 1 must never reach the kill line: "kill -1" style targets mean every process the
  // user may signal, and 0 means the sender's own group. A refused id leaves the stored one
  // unchanged.
  if (id > 1) m_group = id;
}

std::optional<RemoteProcessGroup> owned_remote_context(const ProjectPlace& place) {
  const auto* remote = std::get_if<RemoteProjectPlace>(&place);
  if (!remote) return std::nullopt;
  // The handle starts without a group, so destroying it does nothing until set_group has stored an
  // id.
  return RemoteProcessGroup(remote->ssh, remote->place.target);
}

void kill_remote_process_group(RemoteProcessGroup& handle) {
  // The id is taken out first, so a second call, or the destructor after a kill, does nothing.
  std::optional<std::uint32_t> group = std::exchange(handle.m_group, std::nullopt);
  if (!group) return;
  // The minus before the id addresses the whole group. Its processes get one second to end by
  // themselves before KILL, and the final "true" makes the line succeed even when the group is
  // already gone.
  const std::string line =
      fmt::format("kill -TERM -{0} 2>/dev/null; sleep 1; kill -KILL -{0} 2>/dev/null; true", *group);
  rt::ProcessOptions options = remote_std_command(handle.m_ssh, handle.m_target, line);
  options.stdin_mode = rt::Stdio::null;
  options.stdout_mode = rt::Stdio::null;
  options.stderr_mode = rt::Stdio::null;
  // The client starts here, so that a kill asked for at the program's exit is on its way however
  // soon the program ends; nobody waits for its end: a stop returns at once, and a target that
  // does not answer holds only the waiting thread (the client's connection limits end it).
  auto child = rt::try_spawn_process(options);
  if (!child) return;
  std::thread([child = std::move(*child)]() mutable { (void)child.wait({}); }).detach();
}

PgMarkerPass strip_pg_marker(PgMarkerScanner& scanner, std::string_view chunk) {
  if (scanner.done) return {std::string(chunk), std::nullopt};
  // The marker line may be split between chunks, so the held start is put back in front before
  // searching.
  const std::string buffer = std::exchange(scanner.held, {}) + std::string(chunk);
  std::string_view rest = buffer;
  PgMarkerPass pass;
  while (!rest.empty()) {
    // `passed` is looked at between pieces, so a piece that begins within the window is still
    // handled whole.
    if (scanner.passed > kMarkerWindow) {
      scanner.done = true;
      pass.text += rest;
      return pass;
    }
    const std::size_t feed = rest.find('\n');
    // The start of this line has already been passed on, so a marker inside it does not count. The
    // text goes through up to and including its line feed.
    if (scanner.in_line) {
      const std::size_t length = feed == std::string_view::npos ? rest.size() : feed + 1;
      pass.text += rest.substr(0, length);
      scanner.passed += length;
      scanner.in_line = feed == std::string_view::npos;
      rest.remove_prefix(length);
      continue;
    }
    if (feed == std::string_view::npos) {
      // The piece is kept back and not yet counted in `passed`. The next chunk settles it, or
      // release_pg_marker_hold does at the end of the output.
      if (may_become_marker_line(rest)) {
        scanner.held = std::string(rest);
        return pass;
      }
      pass.text += rest;
      scanner.passed += rest.size();
      scanner.in_line = true;
      return pass;
    }
    std::string_view line = rest.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The marker line is taken out even when its id cannot be read; `group` is then empty. Lines
    // before it are already in `pass.text`, and what follows it in the same chunk is added here.
    if (line.starts_with(pg_marker)) {
      scanner.done = true;
      pass.text += rest.substr(feed + 1);
      pass.group = read_group_id(line.substr(pg_marker.size()));
      return pass;
    }
    pass.text += rest.substr(0, feed + 1);
    scanner.passed += feed + 1;
    rest.remove_prefix(feed + 1);
  }
  return pass;
}

// Called once the output has ended. A held piece that is only part of the marker was ordinary
// output and is given back, while one with the whole marker is an unfinished marker line and is
// dropped.
std::string release_pg_marker_hold(PgMarkerScanner& scanner) {
  scanner.done = true;
  std::string held = std::exchange(scanner.held, {});
  if (held.starts_with(pg_marker)) return {};
  return held;
}

}  // namespace velmo

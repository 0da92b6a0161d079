// Child processes through posix_spawn (glibc runs it as clone+exec with no allocation in the
// child), pipes with O_CLOEXEC, exit waits on a pidfd, kill-on-drop of the process group.
#include "runtime/process.hpp"

#include "runtime/keeper/keeper_protocol.h"
#include "runtime/process_keeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rt {

namespace {

std::string start_error(const ProcessOptions& options, int error) {
  if (options.cwd) {
    return fmt::format("cannot start {} in {}: {}", options.argv.front(), options.cwd->string(), std::strerror(error));
  }
  return fmt::format("cannot start {}: {}", options.argv.front(), std::strerror(error));
}

// The child's environment as "NAME=value" entries.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  if (!options.clear_env) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& name : options.env_remove) merged.erase(name);
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as a path: as given when it holds a '/', else the first executable file of that name
// in the child's PATH (empty entries, meaning the working folder, are skipped).
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Plans descriptor 0, 1 or 2 of the child. For a pipe, `parent_end` gets this process's end and
// `child_ends` keeps the child's end open until posix_spawn has returned. Returns an errno value.
int plan_stdio(SpawnSetup& setup, int child_fd, Stdio mode, UniqueFd& parent_end, std::vector<UniqueFd>& child_ends) {
  if (mode == Stdio::inherit) return 0;
  if (mode == Stdio::null) {
    int flags = child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return posix_spawn_file_actions_addopen(&setup.actions, child_fd, "/dev/null", flags, 0);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  bool child_reads = child_fd == STDIN_FILENO;
  parent_end.reset(child_reads ? ends[1] : ends[0]);
  child_ends.emplace_back(child_reads ? ends[0] : ends[1]);
  return posix_spawn_file_actions_adddup2(&setup.actions, child_ends.back().get(), child_fd);
}

// Plans the extra descriptors. Each source is first duplicated above every target (and above 2),
// so that no dup2 of the plan overwrites a source that a later one still needs; the duplicates
// are close-on-exec. Returns an errno value.
int plan_extra_fds(SpawnSetup& setup, const std::vector<std::pair<int, int>>& extra,
                   std::vector<UniqueFd>& child_ends) {
  int highest = STDERR_FILENO;
  for (const auto& [from, to] : extra) {
    if (to <= STDERR_FILENO) return EINVAL;
    highest = std::max(highest, to);
  }
  for (const auto& [from, to] : extra) {
    UniqueFd copy(::fcntl(from, F_DUPFD_CLOEXEC, highest + 1));
    if (!copy) return errno;
    child_ends.push_back(std::move(copy));
    if (int error = posix_spawn_file_actions_adddup2(&setup.actions, child_ends.back().get(), to)) return error;
  }
  // Descriptors that someone opened without close-on-exec do not leak into the child.
  return posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1);
}

int plan_attributes(SpawnSetup& setup, bool new_process_group) {
  // The child starts with no blocked signals and default handlers (this process ignores SIGPIPE).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int error = posix_spawnattr_setsigmask(&setup.attributes, &none)) return error;
  if (int error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return error;
  if (new_process_group) {
    if (int error = posix_spawnattr_setpgroup(&setup.attributes, 0)) return error;
  }
  return posix_spawnattr_setflags(&setup.attributes, flags);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return {ExitKind::signalled, WTERMSIG(wait_status)};
  return {ExitKind::exited, WEXITSTATUS(wait_status)};
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitKind::exited, info.si_status};
  return {ExitKind::signalled, info.si_status}; // CLD_KILLED, CLD_DUMPED
}

// How often a wait that cannot poll the pidfd looks at the child; a stop still wakes it at once.
constexpr std::chrono::milliseconds kExitPollStep{10};

// What posix_spawn runs: the program itself, or for a kept child the keeper with the program's
// path and arguments after its own name, the control socket at KEEPER_CONTROL_FD and the keeper's
// in-memory file at the number after it.
struct Launch {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::pair<int, int>> extra_fds;
  UniqueFd line; // this process's end of the control socket
  UniqueFd keeper_end;
};

int plan_launch(const ProcessOptions& options, const std::string& program, Launch& launch) {
  launch.path = program;
  launch.argv = options.argv;
  launch.extra_fds = options.extra_fds;
  if (!options.keep_descendants) return 0;
  assert(options.extra_fds.empty() && "a kept child gets no extra descriptors");
  auto keeper = detail::keeper_program();
  if (!keeper) return keeper.error();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return errno;
  launch.line.reset(ends[0]);
  launch.keeper_end.reset(ends[1]);
  launch.path = detail::keeper_program_path(KEEPER_CONTROL_FD + 1);
  launch.argv = {"velmo-keeper", program};
  launch.argv.insert(launch.argv.end(), options.argv.begin(), options.argv.end());
  launch.extra_fds = {{launch.keeper_end.get(), KEEPER_CONTROL_FD}, {*keeper, KEEPER_CONTROL_FD + 1}};
  return 0;
}

} // namespace

std::expected<Child, SpawnFailure> try_spawn_process(const ProcessOptions& options) {
  auto failure = [&](int error) { return std::unexpected(SpawnFailure{start_error(options, error), error}); };
  if (options.argv.empty()) return std::unexpected(SpawnFailure{"cannot start a process without a program", EINVAL});
  std::vector<std::string> env = child_environment(options);
  std::optional<std::string> program = resolve_program(options.argv.front(), env);
  if (!program) return failure(ENOENT);

  Launch launch;
  if (int error = plan_launch(options, *program, launch)) return failure(error);
  SpawnSetup setup;
  UniqueFd parent_ends[3];
  std::vector<UniqueFd> child_ends;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    if (int error = plan_stdio(setup, fd, modes[fd], parent_ends[fd], child_ends)) {
      return failure(error);
    }
  }
  if (int error = plan_extra_fds(setup, launch.extra_fds, child_ends)) return failure(error);
  if (options.cwd) {
    if (int error = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str())) {
      return failure(error);
    }
  }
  // A keeper leads a group of its own too, so that nothing aimed at the child's group or at ours
  // (a terminal's Ctrl-C) ends it before what it keeps.
  if (int error = plan_attributes(setup, options.new_process_group || options.keep_descendants)) return failure(error);

  std::vector<char*> argv_pointers = c_strings(launch.argv);
  std::vector<char*> env_pointers = c_strings(env);
  pid_t pid = -1;
  if (int error = posix_spawn(&pid, launch.path.c_str(), &setup.actions, &setup.attributes, argv_pointers.data(),
                              env_pointers.data())) {
    return failure(error);
  }
  // The child's ends go now: a keeper that dies must leave its socket without a reader's peer.
  child_ends.clear();
  launch.keeper_end.reset();

  std::optional<Child> started;
  if (options.keep_descendants) {
    // The keeper says at once whether the program started, and with which pid.
    auto said = detail::read_from_keeper(launch.line.get(), true);
    if (!said || said->kind != KEEPER_STARTED) {
      detail::reap_pid(pid);
      return failure(said && said->kind == KEEPER_FAILED ? said->value : EIO);
    }
    started.emplace(Child(said->value, UniqueFd(), true));
    started->m_keeper_pid = pid;
    started->m_keeper = std::move(launch.line);
  } else {
    // Nobody else reaps our children, so the pid stays ours until we wait for it.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    started.emplace(Child(pid, std::move(pidfd), options.new_process_group));
    if (!started->m_pidfd) {
      int error = errno;
      return std::unexpected(
          SpawnFailure{fmt::format("cannot watch {}: {}", options.argv.front(), std::strerror(error)), error});
    }
  }
  Child& child = *started;
  child.m_stdin = std::move(parent_ends[0]);
  child.m_stdout = std::move(parent_ends[1]);
  child.m_stderr = std::move(parent_ends[2]);
  return std::move(child);
}

velmo::Result<Child> spawn_process(const ProcessOptions& options) {
  auto child = try_spawn_process(options);
  if (!child) return velmo::fail(std::move(child.error().message));
  return std::move(*child);
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_pidfd(std::move(other.m_pidfd)),
      m_own_group(other.m_own_group),
      m_group_kill(other.m_group_kill),
      m_status(std::move(other.m_status)),
      m_reaped(other.m_reaped),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_keeper_pid(std::exchange(other.m_keeper_pid, -1)),
      m_keeper(std::move(other.m_keeper)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::move(other.m_pidfd);
    m_own_group = other.m_own_group;
    m_group_kill = other.m_group_kill;
    m_status = std::move(other.m_status);
    m_reaped = other.m_reaped;
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
    m_keeper_pid = std::exchange(other.m_keeper_pid, -1);
    m_keeper = std::move(other.m_keeper);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (m_pid <= 0 || m_reaped) return;
  if (kept()) return release_keeper();
  if (m_group_kill) {
    kill_group(SIGKILL);
  } else if (!try_wait()) {
    ::kill(m_pid, SIGKILL);
  }
  reap();
}

// A kept child's drop: the keeper told to end everything and then reaped (it ends once all it
// kept has), or, when the rest is left running, told to end the child alone if it still runs and
// handed over to wait for the rest.
void Child::release_keeper() {
  if (m_group_kill) {
    // Told, not only left: another holder of a KeeperLine keeps the socket open.
    detail::send_to_keeper(m_keeper.get(), KEEPER_SIGNAL, SIGKILL);
    m_keeper.reset();
    detail::reap_pid(m_keeper_pid);
  } else {
    if (!try_wait()) detail::send_to_keeper(m_keeper.get(), KEEPER_KILL_LEADER, 0);
    detail::keep_until_done(std::move(m_keeper), m_keeper_pid);
  }
  m_keeper_pid = -1;
  m_reaped = true;
  if (!m_status) m_status = ExitStatus{ExitKind::exited, -1};
}

// Blocks until the child has ended (after SIGKILL that is at once) and reaps it.
void Child::reap() {
  if (m_pid <= 0 || m_reaped) return;
  if (kept()) return release_keeper();
  int wait_status = 0;
  pid_t done;
  do {
    done = ::waitpid(m_pid, &wait_status, 0);
  } while (done < 0 && errno == EINTR);
  // ECHILD would mean someone else reaped it; the exit code is then unknown.
  if (!m_status) m_status = done > 0 ? status_of(wait_status) : ExitStatus{ExitKind::exited, -1};
  m_reaped = true;
  m_pidfd.reset();
}

// Looks at the child's end without reaping it (WNOWAIT); a child sharing our group has no group
// to keep its pid for and is reaped at once.
std::optional<ExitStatus> Child::try_wait() {
  if (m_status || m_pid <= 0) return m_status;
  if (kept()) return try_wait_kept();
  siginfo_t info{};
  int flags = WEXITED | WNOHANG | WNOWAIT;
  int result;
  do {
    result = m_pidfd ? ::waitid(P_PIDFD, m_pidfd.get(), &info, flags) : ::waitid(P_PID, m_pid, &info, flags);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // ECHILD would mean someone else reaped it; the exit code is then unknown.
    m_status = ExitStatus{ExitKind::exited, -1};
    m_reaped = true;
    m_pidfd.reset();
    return m_status;
  }
  if (info.si_pid == 0) return std::nullopt; // still running
  m_status = status_of(info);
  if (!m_own_group) reap();
  return m_status;
}

// The keeper's word on the child's end, when it has come; a keeper gone without one leaves the
// exit code unknown.
std::optional<ExitStatus> Child::try_wait_kept() {
  while (auto message = detail::read_from_keeper(m_keeper.get(), false)) {
    if (message->kind == KEEPER_ENDED) {
      m_status = status_of(message->value);
    } else if (message->kind == 0) {
      m_status = ExitStatus{ExitKind::exited, -1}; // the keeper is gone
    }
    if (m_status) break;
  }
  return m_status;
}

ExitStatus Child::wait(std::stop_token token, Timeout timeout) {
  assert(m_pid > 0 && "wait on a moved-from child");
  if (auto ended = try_wait()) return *ended;
  switch (wait_fd(pidfd(), POLLIN, token, timeout)) {
    case WaitResult::timeout: return {ExitKind::timeout, 0};
    case WaitResult::cancelled: return {ExitKind::cancelled, 0};
    case WaitResult::ready:
      if (auto ended = try_wait()) return *ended;
      break;
    case WaitResult::error: break; // no descriptor for the stop's wake-up, say
  }
  return wait_by_polling(std::move(token), timeout);
}

// The wait for when poll cannot watch the pidfd: looks every few milliseconds, sleeping in a wait
// that the stop interrupts.
ExitStatus Child::wait_by_polling(std::stop_token token, Timeout timeout) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    if (auto ended = try_wait()) return *ended;
    if (token.stop_requested()) return {ExitKind::cancelled, 0};
    auto step = std::chrono::duration_cast<Clock::duration>(kExitPollStep);
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) return {ExitKind::timeout, 0};
      step = std::min(step, *deadline - now);
    }
    sleep_for(step, token);
  }
}

bool Child::kill_group(int signal) {
  // Until the reap the pid, and so the group id, cannot be reused.
  if (m_pid <= 0 || m_reaped) return false;
  if (kept()) return detail::send_to_keeper(m_keeper.get(), KEEPER_SIGNAL, signal);
  return ::kill(m_own_group ? -m_pid : m_pid, signal) == 0;
}

KeeperLine Child::keeper_line() const {
  if (!kept() || !m_keeper) return {};
  return KeeperLine(UniqueFd(::fcntl(m_keeper.get(), F_DUPFD_CLOEXEC, 0)));
}

bool KeeperLine::kill_all() const { return detail::send_to_keeper(m_line.get(), KEEPER_SIGNAL, SIGKILL); }

namespace {

// Keeps the last `cap` bytes of a stream. Trims only when well over the cap, so that appending
// stays cheap however long the output grows. With OverCap::end_run it keeps the first `cap`
// bytes instead and refuses the rest.
class Tail {
 public:
  explicit Tail(std::size_t cap, OverCap over = OverCap::keep_tail) : m_cap(cap), m_over(over) {}

  // False once the stream passed its cap with OverCap::end_run.
  bool append(const char* data, std::size_t size) {
    if (m_over == OverCap::end_run) return append_up_to_cap(data, size);
    m_data.append(data, size);
    if (m_data.size() > 2 * m_cap + 65536) trim();
    return true;
  }

  std::string take(bool& truncated) {
    trim();
    truncated = m_truncated;
    return std::move(m_data);
  }

 private:
  void trim() {
    if (m_data.size() <= m_cap) return;
    m_data.erase(0, m_data.size() - m_cap);
    m_truncated = true;
  }

  bool append_up_to_cap(const char* data, std::size_t size) {
    std::size_t room = m_cap - m_data.size();
    m_data.append(data, std::min(size, room));
    if (size > room) m_truncated = true;
    return !m_truncated;
  }

  std::size_t m_cap;
  OverCap m_over;
  std::string m_data;
  bool m_truncated = false;
};

enum class ReadState { more, again, end, full };

// One read from a non-blocking pipe; the descriptor is closed at its end, on an error, or when
// the tail takes no more (`full`).
ReadState read_once(UniqueFd& fd, Tail& tail) {
  if (!fd) return ReadState::end;
  char buffer[65536];
  ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
  if (count > 0) {
    if (tail.append(buffer, static_cast<std::size_t>(count))) return ReadState::more;
    fd.reset();
    return ReadState::full;
  }
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return ReadState::again;
  fd.reset();
  return ReadState::end;
}

// After the child ended: takes what is already in the pipe. The bound stops a grandchild that
// keeps the pipe open and writes without end from holding us here.
void drain(UniqueFd& fd, Tail& tail) {
  for (int reads = 0; reads < 1024 && read_once(fd, tail) == ReadState::more; ++reads) {
  }
  fd.reset();
}

// Writes the next piece of the input; closes standard input once all is written or the child
// stopped reading.
void write_some(UniqueFd& fd, std::string_view& pending) {
  ssize_t count = ::write(fd.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
  if (count > 0) pending.remove_prefix(static_cast<std::size_t>(count));
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (count < 0 || pending.empty()) fd.reset();
}

} // namespace

void set_non_blocking(const UniqueFd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

velmo::Result<Collected> run_collect(ProcessOptions options, std::stop_token token, CollectOptions collect) {
  auto run = try_run_collect(std::move(options), std::move(token), std::move(collect));
  if (!run) return velmo::fail(std::move(run.error().message));
  return std::move(*run);
}

std::expected<Collected, CollectFailure> try_run_collect(ProcessOptions options, std::stop_token token,
                                                         CollectOptions collect) {
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  if (collect.input) options.stdin_mode = Stdio::pipe;
  auto started = try_spawn_process(options);
  if (!started) return std::unexpected(CollectFailure{started.error().message, started.error()});
  Child child = std::move(*started);
  UniqueFd& in = child.stdin_pipe();
  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  for (const UniqueFd* fd : {&in, &out, &err}) set_non_blocking(*fd);
  std::string_view pending = collect.input ? std::string_view(*collect.input) : std::string_view();
  if (pending.empty()) in.reset();

  Tail out_tail(collect.output_cap, collect.over_cap), err_tail(collect.output_cap);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (collect.time_limit) deadline = std::chrono::steady_clock::now() + *collect.time_limit;

  std::optional<ExitStatus> ended;
  while (!ended) {
    std::array<pollfd, 4> fds{{{child.pidfd(), POLLIN, 0},
                               {out.get(), POLLIN, 0},
                               {err.get(), POLLIN, 0},
                               {in.get(), POLLOUT, 0}}};
    WaitResult result = wait_fds(fds, token, time_left(deadline));
    if (result != WaitResult::ready) {
      int error = errno;
      child.kill_group(SIGKILL);
      child.wait({});
      if (result == WaitResult::error) {
        return std::unexpected(
            CollectFailure{fmt::format("cannot wait for {}: {}", options.argv.front(), std::strerror(error))});
      }
      ended = ExitStatus{result == WaitResult::timeout ? ExitKind::timeout : ExitKind::cancelled, 0};
      break;
    }
    // Output past the cap that the caller cannot use: nothing more is read, the run ends.
    if (fds[1].revents && read_once(out, out_tail) == ReadState::full) child.kill_group(SIGKILL);
    if (fds[2].revents) read_once(err, err_tail);
    if (fds[3].revents) write_some(in, pending);
    if (fds[0].revents) ended = child.wait({});
  }
  drain(out, out_tail);
  drain(err, err_tail);
  // Dropping `child` on the way out kills what the program left running in its group.

  Collected collected;
  collected.status = *ended;
  collected.out = out_tail.take(collected.out_truncated);
  collected.err = err_tail.take(collected.err_truncated);
  return collected;
}

} // namespace rt

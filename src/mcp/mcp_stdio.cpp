// The stdio transport: the child's start under the keeper, one writer of its input fed by a
// bounded queue, one reader of both its output pipes, and the close.
#include "mcp/mcp_stdio.hpp"

#include "common/unicode.hpp"
#include "common/read_json.hpp"
#include "common/utf8.hpp"
#include "login_shell/login_shell.hpp"
#include "mcp/mcp_config.hpp"
#include "runtime/wait.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace velmo {

using nlohmann::json;

namespace {

constexpr std::size_t kStdioReadChunk = 64 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(2);

std::string errno_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

// The lines of one output stream: a line ends at a line feed, which is removed with one carriage
// return before it. The unfinished line is what counts against the cap.
class StdioLines {
 public:
  void append(const char* data, std::size_t size) {
    if (m_start > 0) {
      m_text.erase(m_text.begin(), m_text.begin() + static_cast<std::ptrdiff_t>(m_start));
      m_scan -= m_start;
      m_start = 0;
    }
    // Grown by hand, to exactly what is asked: a line near the cap never doubles the buffer
    // past it (a vector's reserve, unlike a string's, takes no more than asked).
    const std::size_t needed = m_text.size() + size;
    if (needed > m_text.capacity()) {
      std::size_t grown = std::max(needed, 2 * m_text.capacity());
      if (grown >= kMcpMessageMaxBytes) grown = std::max(needed, kMcpMessageMaxBytes + kStdioReadChunk);
      m_text.reserve(grown);
    }
    m_text.insert(m_text.end(), data, data + size);
  }

  std::optional<std::string_view> next() {
    const char* const begin = m_text.data();
    const void* found = std::memchr(begin + m_scan, '\n', m_text.size() - m_scan);
    if (!found) {
      m_scan = m_text.size();
      return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    std::string_view line(begin + m_start, end - m_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    m_start = m_scan = end + 1;
    return line;
  }

  // The text after the last line feed, at the end of the stream.
  std::optional<std::string_view> rest() const {
    if (m_start == m_text.size()) return std::nullopt;
    return std::string_view(m_text.data() + m_start, m_text.size() - m_start);
  }

  std::size_t unfinished() const { return m_text.size() - m_start; }

 private:
  std::vector<char> m_text;
  std::size_t m_start = 0;  // where the next line starts
  std::size_t m_scan = 0;   // how far the text was searched for a line feed
};

// One stream of the child being read: what to do with each line.
struct StdioStream {
  rt::UniqueFd fd;
  StdioLines lines;
};

enum class Chunk { more, ended };

// Reads what the pipe has and hands each finished line to `take`, which says whether to go on.
// The stream ends at its end (the last unfinished text counts as a line), a read error, a line
// `take` refuses, or an unfinished line past the cap.
template <class Take>
Chunk read_lines(StdioStream& stream, Take&& take) {
  std::array<char, kStdioReadChunk> buffer;
  const ssize_t got = ::read(stream.fd.get(), buffer.data(), buffer.size());
  if (got < 0) return errno == EINTR || errno == EAGAIN ? Chunk::more : Chunk::ended;
  if (got == 0) {
    if (auto last = stream.lines.rest()) take(*last);
    return Chunk::ended;
  }
  stream.lines.append(buffer.data(), static_cast<std::size_t>(got));
  while (auto line = stream.lines.next())
    if (!take(*line)) return Chunk::ended;
  return stream.lines.unfinished() > kMcpMessageMaxBytes ? Chunk::ended : Chunk::more;
}

void answer_server_request(McpStdioState& state, const json& answer) {
  // Only queued: the reader goes on reading while the child's input is full.
  (void)mcp_stdio_write(state, answer);
}

void take_stdout_line(const std::weak_ptr<McpStdioState>& weak, std::string_view line) {
  if (is_blank_text(line)) return;
  auto read = read_json(line, {.max_bytes = kMcpMessageMaxBytes});
  if (!read) {
    fmt::print(stderr, "MCP stdio: сервер прислал не JSON-RPC в stdout\n");
    return;
  }
  auto state = weak.lock();
  if (!state) return;
  if (is_server_message(read->value)) {
    if (auto answer = mcp_answer_server_request(read->value)) answer_server_request(*state, *answer);
    return;
  }
  mcp_deliver_response(state->pending, read->value);
}

// The reader of the child's standard output and standard error. It holds the state only by a
// weak reference, so it never keeps a dropped connection alive; the end of the output (or a line
// on it that is not UTF-8) fails the waiting requests. A line on standard error that is not
// UTF-8 is skipped; the end of standard error changes nothing.
void read_child_output(std::weak_ptr<McpStdioState> weak, const std::string& name, rt::UniqueFd out_fd,
                       rt::UniqueFd err_fd, std::stop_token stop) {
  StdioStream out{std::move(out_fd), {}};
  StdioStream err{std::move(err_fd), {}};
  rt::set_non_blocking(out.fd);
  rt::set_non_blocking(err.fd);

  auto take_out = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    take_stdout_line(weak, line);
    return true;
  };
  auto take_err = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return true;
    fmt::print(stderr, "MCP {}: {}\n", name, line);
    if (auto state = weak.lock()) state->stderr_tail.add(line);
    return true;
  };
  auto end_output = [&] {
    out.fd.reset();
    out.lines = {};
    // What a failing server said last is usually there already: it is kept before the waiting
    // requests learn of the end, so that their failure can show it.
    if (err.fd && read_lines(err, take_err) == Chunk::ended) {
      err.fd.reset();
      err.lines = {};
    }
    if (auto state = weak.lock()) mcp_fail_pending(state->pending);
  };

  while (out.fd || err.fd) {
    std::array<pollfd, 2> fds{};
    std::size_t count = 0;
    StdioStream* streams[2] = {};
    for (StdioStream* stream : {&out, &err}) {
      if (!stream->fd) continue;
      fds[count] = {.fd = stream->fd.get(), .events = POLLIN, .revents = 0};
      streams[count++] = stream;
    }
    const auto waited = rt::wait_fds(std::span(fds.data(), count), stop);
    if (waited == rt::WaitResult::cancelled) return;
    if (waited == rt::WaitResult::error) {
      if (out.fd) end_output();
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      StdioStream& stream = *streams[i];
      if (&stream == &out) {
        if (read_lines(out, take_out) == Chunk::ended) end_output();
      } else if (read_lines(err, take_err) == Chunk::ended) {
        err.fd.reset();
        err.lines = {};
      }
    }
  }
}

// Writes the whole line, waiting for room in the pipe; fails on a write error, an error of the
// wait or a stop.
Status write_line(int fd, std::string_view line, std::stop_token stop) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote == 0) return fail(fmt::format("запись в MCP: {}", errno_text(EIO)));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(fmt::format("запись в MCP: {}", errno_text(errno)));
    const auto waited = rt::wait_fd(fd, POLLOUT, stop);
    if (waited == rt::WaitResult::cancelled) return fail(std::string(kMcpCancelled));
    if (waited == rt::WaitResult::error) return fail(fmt::format("запись в MCP: {}", errno_text(EIO)));
  }
  return {};
}

}  // namespace

class McpStdioOutbox {
 public:
  enum class Queued { yes, closed, full };

  Queued push(std::string line) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return Queued::closed;
      if (m_lines.size() >= kMcpStdioUnsentMax) {
        close_locked();
      } else {
        m_lines.push_back(std::move(line));
        m_ready.notify_one();
        return Queued::yes;
      }
    }
    m_ready.notify_all();
    return Queued::full;
  }

  // The next line to write; none once closed or stopped.
  std::optional<std::string> pop(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, stop, [&] { return m_closed || !m_lines.empty(); });
    if (m_closed || m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
  }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      close_locked();
    }
    m_ready.notify_all();
  }

 private:
  void close_locked() {
    m_closed = true;
    m_lines.clear();
  }

  std::mutex m_mutex;
  std::condition_variable_any m_ready;
  std::deque<std::string> m_lines;
  bool m_closed = false;
};

namespace {

// The one writer of the child's input: it drains the queue in order until the close. A failed
// write ends the connection: no reply to what was not written will come.
void write_child_input(std::weak_ptr<McpStdioState> weak, std::shared_ptr<McpStdioOutbox> outbox, rt::UniqueFd fd,
                       std::stop_token stop) {
  while (auto line = outbox->pop(stop)) {
    auto wrote = write_line(fd.get(), *line, stop);
    if (wrote) continue;
    if (stop.stop_requested()) return;
    outbox->close();
    if (auto state = weak.lock()) {
      fmt::print(stderr, "MCP {}: {}\n", state->name, wrote.error());
      mcp_fail_pending(state->pending);
    }
    return;
  }
}

}  // namespace

void McpStderrTail::add(std::string_view line) {
  line = trim_unicode(line);
  if (line.empty()) return;
  std::string kept = truncate_chars(line, kMcpStderrLineChars);
  std::lock_guard lock(m_mutex);
  m_lines.push_back(std::move(kept));
  while (m_lines.size() > kMcpStderrTailLines) m_lines.pop_front();
}

std::vector<std::string> McpStderrTail::lines() const {
  std::lock_guard lock(m_mutex);
  return {m_lines.begin(), m_lines.end()};
}

McpStdioState::~McpStdioState() {
  if (outbox) outbox->close();
  for (auto& task : tasks) task.request_stop();
}

Result<std::shared_ptr<McpStdioState>> mcp_connect_stdio(const McpServerConfig& config) {
  const auto& stdio = std::get<McpStdio>(config.transport);
  rt::ProcessOptions options;
  options.argv.push_back(stdio.command);
  options.argv.insert(options.argv.end(), stdio.args.begin(), stdio.args.end());
  // The login shell's PATH finds what the user installed; its first use may run the shell.
  if (!stdio.env.contains("PATH"))
    if (auto path = cached_login_path()) options.env["PATH"] = *path;
  for (const auto& [key, value] : stdio.env) options.env[key] = value;
  options.stdin_mode = rt::Stdio::pipe;
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  // Servers started through npx, uvx or a shell leave grandchildren, some of which leave the
  // group or ignore the end of their input: the keeper reaches them all and ends them with us.
  options.new_process_group = true;
  options.keep_descendants = true;

  auto child = rt::try_spawn_process(options);
  if (!child) {
    const auto& failure = child.error();
    return fail(fmt::format("не запустить MCP-сервер «{}»: {}", config.name,
                            failure.error ? errno_text(failure.error) : failure.message));
  }
  if (!child->stdin_pipe()) return fail("MCP: не открыть stdin");
  if (!child->stdout_pipe()) return fail("MCP: не открыть stdout");
  if (!child->stderr_pipe()) return fail("MCP: не открыть stderr");

  auto state = std::make_shared<McpStdioState>();
  state->name = config.name;
  state->outbox = std::make_shared<McpStdioOutbox>();
  rt::UniqueFd in = std::move(child->stdin_pipe());
  rt::set_non_blocking(in);
  rt::UniqueFd out = std::move(child->stdout_pipe());
  rt::UniqueFd err = std::move(child->stderr_pipe());
  state->child.emplace(std::move(*child));

  auto reader = rt::spawn_long(
      "mcp stdio", [weak = std::weak_ptr<McpStdioState>(state), name = config.name, out = std::move(out),
                    err = std::move(err)](std::stop_token stop) mutable {
        read_child_output(std::move(weak), name, std::move(out), std::move(err), stop);
      });
  auto writer = rt::spawn_long("mcp stdio writer", [weak = std::weak_ptr<McpStdioState>(state),
                                                    outbox = state->outbox,
                                                    in = std::move(in)](std::stop_token stop) mutable {
    write_child_input(std::move(weak), std::move(outbox), std::move(in), stop);
  });
  std::lock_guard lock(state->tasks_lock);
  state->tasks.push_back(std::move(reader));
  state->tasks.push_back(std::move(writer));
  return state;
}

Status mcp_stdio_write(McpStdioState& state, const json& message) {
  if (!state.pending.open) return fail("MCP-процесс остановлен");
  std::string line = jsonrpc_text(message);
  line += '\n';
  switch (state.outbox->push(std::move(line))) {
    case McpStdioOutbox::Queued::yes: return {};
    case McpStdioOutbox::Queued::closed: return fail("MCP-процесс остановлен");
    case McpStdioOutbox::Queued::full: break;
  }
  fmt::print(stderr, "MCP {}: сервер не читает свой ввод, соединение закрыто\n", state.name);
  mcp_fail_pending(state.pending);
  mcp_kill_stdio_child(state);
  return fail("MCP-сервер не читает свой ввод");
}

void mcp_close_stdio(McpStdioState& state) {
  if (!state.pending.open.exchange(false)) return;
  mcp_fail_pending(state.pending);
  state.outbox->close();
  {
    std::lock_guard lock(state.tasks_lock);
    for (auto& task : state.tasks) task.request_stop();
    state.tasks.clear();
  }
  auto guard = state.child_lock.lock({});
  std::optional<rt::Child> child = std::move(state.child);
  state.child.reset();
  if (!child) return;
  child->kill_group(SIGKILL);
  (void)child->wait({}, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
}

void mcp_kill_stdio_child(McpStdioState& state) {
  auto guard = state.child_lock.lock({});
  if (state.child) state.child->kill_group(SIGKILL);
}

}  // namespace velmo

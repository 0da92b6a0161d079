// The stdio MCP transport: the server is a child process in a process group of its own; each
// message is one line on its standard input or output, and its standard error is copied to ours,
// its last lines kept to tell the user why the server failed.
#pragma once

#include "common/result.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "runtime/cancellable_mutex.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct McpServerConfig;

// The lines waiting for the connection's writer, which alone writes to the child's input.
class McpStdioOutbox;

// The last lines the server wrote to its standard error: at most kMcpStderrTailLines, each cut to
// kMcpStderrLineChars characters.
inline constexpr std::size_t kMcpStderrTailLines = 5;
inline constexpr std::size_t kMcpStderrLineChars = 300;

class McpStderrTail {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex m_mutex;
  std::deque<std::string> m_lines;
};

struct McpStdioState {
  McpStdioState() = default;
  McpStdioState(const McpStdioState&) = delete;
  McpStdioState& operator=(const McpStdioState&) = delete;
  // Stops the reader and the writer (which closes the child's input); a child still held is
  // killed with its group.
  ~McpStdioState();

  std::string name;  // the server's, for the lines copied to our standard error
  PendingReplies pending;
  McpStderrTail stderr_tail;
  std::shared_ptr<McpStdioOutbox> outbox;
  // The child until a close takes it; held across the close's wait for its end.
  rt::CancellableMutex child_lock;
  std::optional<rt::Child> child;
  // The reader of the child's output and the writer to its input; taken and stopped by the close.
  std::mutex tasks_lock;
  std::vector<rt::Task<void>> tasks;
};

// How many messages may wait for the writer: a server that stops reading its input while it
// sends requests is closed past this, instead of the queue growing without end.
inline constexpr std::size_t kMcpStdioUnsentMax = 1000;

// Starts the child of a stdio config under the keeper (nothing it starts outlives the program),
// with its reader and its writer.
[[nodiscard]] Result<std::shared_ptr<McpStdioState>> mcp_connect_stdio(const McpServerConfig& config);

// Queues the message as one line for the writer; waits for nothing. Fails with "MCP-процесс
// остановлен" once the connection is closed, and closes it with "MCP-сервер не читает свой ввод"
// when the queue is full.
[[nodiscard]] Status mcp_stdio_write(McpStdioState& state, const nlohmann::json& message);

// Closes the connection: waiting requests fail, the reader stops, the child's group is killed and
// its end awaited at most 2 seconds.
void mcp_close_stdio(McpStdioState& state);

// At the program's exit: kills the child's group without waiting for it.
void mcp_kill_stdio_child(McpStdioState& state);

}  // namespace velmo

// The stdio MCP transport: the server is a child process in a process group of its own; each
// message is one line on its standard input or output, and its standard error is copied to ours.
#pragma once

#include "common/result.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "runtime/cancellable_mutex.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_fd.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct McpServerConfig;

struct McpStdioState {
  McpStdioState() = default;
  McpStdioState(const McpStdioState&) = delete;
  McpStdioState& operator=(const McpStdioState&) = delete;
  // Stops the reader and closes the child's input; a child still held is killed with its group.
  ~McpStdioState();

  PendingReplies pending;
  // One writer at a time, held across a write.
  rt::CancellableMutex stdin_lock;
  rt::UniqueFd stdin_pipe;
  // The child until a close takes it; held across the close's wait for its end.
  rt::CancellableMutex child_lock;
  std::optional<rt::Child> child;
  // The reader of the child's output; taken and stopped by the close.
  std::mutex tasks_lock;
  std::vector<rt::Task<void>> tasks;
  // The bound on writing an answer to the server's own requests.
  std::chrono::milliseconds answer_timeout{60000};
};

// Starts the child of a stdio config and its reader.
[[nodiscard]] Result<std::shared_ptr<McpStdioState>> mcp_connect_stdio(const McpServerConfig& config);

// Writes the message as one line, at most `timeout` once the input is ours.
[[nodiscard]] Status mcp_stdio_write(McpStdioState& state, const nlohmann::json& message,
                                     std::chrono::milliseconds timeout);

// Closes the connection: waiting requests fail, the reader stops, the child's group is killed and
// its end awaited at most 2 seconds.
void mcp_close_stdio(McpStdioState& state);

// At the program's exit: kills the child's group without waiting for it.
void mcp_kill_stdio_child(McpStdioState& state);

}  // namespace velmo

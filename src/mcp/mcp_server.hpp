// One live MCP server as the manager holds it: its configuration, the state the interface shows,
// the tools it listed and its open connection. Shared by the manager's map, running connects,
// turns and commands; it lives while anyone holds it, also after it left the map.
#pragma once

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tool.hpp"
#include "runtime/cancellable_mutex.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// The state texts the interface shows.
namespace mcp_state {
inline constexpr std::string_view disconnected = "disconnected";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view disabled = "disabled";
}  // namespace mcp_state

// What `live` guards.
struct McpLive {
  std::optional<std::vector<McpTool>> tools;  // none: not listed since the last connect or disconnect
  std::optional<std::string> error;           // the last error
  std::optional<McpConnection> connection;
};

struct McpServer {
  explicit McpServer(McpServerConfig server_config) : config(std::move(server_config)) {}
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  const McpServerConfig config;  // fixed for the entry's life

  // Held across waits: connecting, listing tools, closing. `data` is read and written only
  // while it is held.
  rt::CancellableMutex live;
  McpLive data;

  // Taken alone, or while `live` is held (never the other way round).
  mutable std::mutex state_mutex;
  std::string state{mcp_state::disconnected};

  // The tools/call requests under way on the entry, and the close that waits for them: an entry
  // taken out of the map by a sync is closed only once none is under way, so that a turn in one
  // folder never fails a call that another chat's turn is making. `retired` holds the error to
  // close with (itself none for a plain disconnect).
  std::mutex calls_mutex;
  int calls = 0;
  std::optional<std::optional<std::string>> retired;

  // The transport being opened or open, reachable without `live`: the exit kills a stdio
  // child through it when a connect holds `live` too long.
  std::mutex transport_mutex;
  std::optional<McpConnection> transport;
};

// What a connect gives: the open connection and a copy of the server's tools.
struct McpConnected {
  McpConnection connection;
  std::vector<McpTool> tools;
};

// The state text under its own mutex.
std::string mcp_server_state(const McpServer& server);

}  // namespace velmo

// The MCP client's shared state: the live MCP servers of the whole application, and the
// operations that bring them up, keep them in line with the configuration and take them down.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct McpConnection;
struct McpServer;
struct McpServerConfig;
struct McpTool;
using McpServerMap = std::map<std::string, McpServerConfig>;

// The manager's waits that tests shorten.
struct McpTimings {
  // How long a turn's first request waits for its servers' connects, from the last one's start.
  std::chrono::milliseconds turn_tools_wait{15000};
  // How long the exit waits for a server's connect or close before it kills the child anyway.
  std::chrono::milliseconds exit_wait{2000};
};

// The shared state object, held by a shared pointer (background connects hold it weakly).
// Nothing connects at start.
struct McpManager : std::enable_shared_from_this<McpManager> {
  McpManager(std::filesystem::path data_dir, std::string client_version, McpTimings waits = {})
      : home(std::move(data_dir)), version(std::move(client_version)), timings(waits) {}

  const std::filesystem::path home;  // the data directory
  const std::string version;         // the program's version, sent as the client's
  const McpTimings timings;
  // By server name; the mutex is held only while the map is looked up or changed, never across
  // a wait and never while a server's `live` is held.
  Guarded<std::map<std::string, std::shared_ptr<McpServer>>> servers;
  // Entries out of the map whose close waits for their calls; the exit reaches them here.
  Guarded<std::vector<std::shared_ptr<McpServer>>> retiring;
};

std::shared_ptr<McpManager> make_mcp_manager(const VelmoHome& home, std::string app_version, McpTimings timings = {});

// A connect's outcome: the open connection and the tools the server listed.
struct McpConnected;

// The live entry for the config: the map's when it holds an equal, enabled config of that name;
// otherwise a new "disconnected" entry that replaces it (the old one is closed with "конфигурация
// изменена", or without error when the new config is disabled). Waits for that close.
std::shared_ptr<McpServer> mcp_ensure_server(McpManager& manager, const McpServerConfig& config);

// Connects the server unless it is connected with its tools: the handshake and the tool list
// under `live`. Fails with "сервер выключен", "initialize MCP: {}", "tools/list: больше 100
// страниц", "tools/list: нет массива tools" or the transport's text; the entry then shows
// "error" with it.
// A stop ends the wait for `live` or the handshake with "cancelled", the entry then
// "disconnected".
[[nodiscard]] Result<McpConnected> mcp_connect_server(McpServer& server, std::string_view version,
                                                      std::stop_token stop = {});

// Closes the connection (waiting for a connect under way) and forgets the tools: the state is
// "error" with the given text, else "disconnected".
void mcp_disconnect_server(McpServer& server, std::optional<std::string> error);

// Takes the server of that name out of the map and disconnects it; a later use makes it again.
void mcp_drop_server(McpManager& manager, const std::string& name);

// Brings the map in line with a loaded server set: entries the set lacks, disables or changes
// leave the map at once, and are closed once no tool call on them is under way.
void mcp_sync_servers(McpManager& manager, const McpServerMap& servers);

// The connect of mcp_list, run in the background; its outcome shows only in the entry's state.
void mcp_list_connect_task(McpManager& manager, std::shared_ptr<McpServer> server);
// The connect of a turn's tool list, counted as a use of the entry: the tools, or the error text.
rt::Task<std::vector<McpTool>> mcp_connect_task(McpManager& manager, std::shared_ptr<McpServer> server);

// Counts a use under way on the entry while it lives (a tools/call, or the connect of a turn's
// tool list); the last one to end carries out a close that a sync left waiting for it.
class McpCallGuard {
 public:
  McpCallGuard(McpManager& manager, std::shared_ptr<McpServer> server);
  McpCallGuard(const McpCallGuard&) = delete;
  McpCallGuard& operator=(const McpCallGuard&) = delete;
  ~McpCallGuard();

 private:
  McpManager& m_manager;
  std::shared_ptr<McpServer> m_server;
};

// At the program's exit, on the main thread: every server leaves the map, and each stdio
// child's group is killed. The wait for a server's `live` lasts at most `timings.exit_wait`
// (shared by all servers); a connect still holding it then has its child killed without it.
void mcp_shutdown_servers(McpManager& manager);

// The names of the servers in the map, in order.
std::vector<std::string> mcp_live_names(McpManager& manager);

}  // namespace velmo

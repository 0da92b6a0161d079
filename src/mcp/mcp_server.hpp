// One live MCP server as the manager holds it: its configuration, the state the interface shows,
// the tools it listed and its open connection. Shared by the manager's map, running connects,
// turns and commands; it lives while anyone holds it, also after it left the map.
#pragma once

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_tool.hpp"
#include "runtime/cancellable_mutex.hpp"

#include <mutex>
#include <stop_token>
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

// The entry owns its locks; callers get operations. The lock order, the only one: `live` (held
// across waits: connecting, listing tools, closing) may be held while any of the short locks is
// taken (state, calls, transport, stop); the short locks are each held alone, for a copy or a
// change, never across a wait and never while another is taken.
class McpServer {
 public:
  explicit McpServer(McpServerConfig server_config) : config(std::move(server_config)) {}
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  const McpServerConfig config;  // fixed for the entry's life

  // `live` held, and with it the data it guards.
  class Live {
   public:
    McpLive& operator*() const { return *m_data; }
    McpLive* operator->() const { return m_data; }

   private:
    friend class McpServer;
    Live(rt::CancellableMutex::Guard guard, McpLive& data) : m_guard(std::move(guard)), m_data(&data) {}
    rt::CancellableMutex::Guard m_guard;
    McpLive* m_data;
  };
  // None when the stop came or the timeout passed first.
  std::optional<Live> lock_live(std::stop_token stop, rt::Timeout timeout = {});
  std::optional<Live> try_lock_live();

  // The state text the interface shows.
  std::string state() const;
  void set_state(std::string_view state);

  // The tools/call requests under way on the entry, and the close that waits for them: an entry
  // taken out of the map by a sync is closed only once none is under way, so that a turn in one
  // folder never fails a call that another chat's turn is making.
  void call_started();
  // Whether this was the last call on an entry whose close waits for it.
  [[nodiscard]] bool call_ended();
  // Marks the entry retired, to be closed with `error` (none for a plain disconnect).
  void retire(std::optional<std::string> error);
  // What a close of the retired entry does now: none while a call is under way, else the error
  // to close with. Read with `live` held, so that a call that starts meanwhile waits for the
  // close and connects afresh.
  std::optional<std::optional<std::string>> retired_close(const Live& held) const;
  int calls_under_way() const;

  // The transport being opened or open, reachable without `live`: the exit and a close that
  // cannot get `live` kill a stdio child through it.
  void set_transport(std::optional<McpConnection> connection);
  std::optional<McpConnection> transport() const;

  // Ends the connects of an entry that nobody will use any more (it left the map): their waits
  // end, `live` comes free, and a connect that finishes later closes what it opened.
  void stop_connects();
  std::stop_token connects_stop() const;

 private:
  rt::CancellableMutex m_live;
  McpLive m_data;

  mutable std::mutex m_state_mutex;
  std::string m_state{mcp_state::disconnected};

  mutable std::mutex m_calls_mutex;
  int m_calls = 0;
  std::optional<std::optional<std::string>> m_retired;

  mutable std::mutex m_transport_mutex;
  std::optional<McpConnection> m_transport;

  std::stop_source m_connects_stop;  // thread-safe itself
};

// What a connect gives: the open connection and a copy of the server's tools.
struct McpConnected {
  McpConnection connection;
  std::vector<McpTool> tools;
};

// The state text under its own mutex.
inline std::string mcp_server_state(const McpServer& server) { return server.state(); }

}  // namespace velmo

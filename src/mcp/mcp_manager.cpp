// The live MCP servers: entries made on use, connected under their `live` lock (handshake and
// tool list), kept in line with each loaded server set, and taken down at exit.
#include "mcp/mcp_manager.hpp"

#include "common/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_stdio.hpp"
#include "mcp/mcp_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace velmo {

using nlohmann::json;

namespace {

constexpr int kMaxToolPages = 100;
// How much of a tool's name an error shows.
constexpr std::size_t kShownNameChars = 100;
// How long a close waits for `live` once the entry's connects were told to stop; past it the
// close goes on without it.
constexpr auto kCloseLockWait = std::chrono::seconds(2);

// A stop that follows either of two others: the caller's and the entry's.
class EitherStop {
 public:
  EitherStop(std::stop_token first, std::stop_token second)
      : m_first(std::move(first), Forward{m_source}), m_second(std::move(second), Forward{m_source}) {}
  std::stop_token token() const { return m_source.get_token(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };
  std::stop_source m_source;
  std::stop_callback<Forward> m_first;
  std::stop_callback<Forward> m_second;
};

void set_server_state(McpServer& server, std::string_view state) { server.set_state(state); }

void set_transport(McpServer& server, std::optional<McpConnection> connection) {
  server.set_transport(std::move(connection));
}

// One element of a tools/list page; none unless it is an object with a text name.
std::optional<McpTool> listed_tool(const std::string& server, const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto name = item.find("name");
  if (name == item.end() || !name->is_string()) return std::nullopt;
  McpTool tool;
  tool.server = server;
  tool.name = name->get<std::string>();
  if (const auto description = item.find("description"); description != item.end() && description->is_string())
    tool.description = description->get<std::string>();
  const auto schema = item.find("inputSchema");
  tool.input_schema = schema == item.end() || schema->is_null() ? json{{"type", "object"}} : *schema;
  if (const auto annotations = item.find("annotations"); annotations != item.end() && annotations->is_object()) {
    const auto hint = annotations->find("readOnlyHint");
    tool.read_only = hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
  }
  return tool;
}

// The bytes a tool's definition adds to every model request that offers it.
std::size_t definition_bytes(const McpTool& tool) {
  const std::string schema = tool.input_schema->dump(-1, ' ', false, json::error_handler_t::replace);
  return tool.name.size() + tool.description.size() + schema.size();
}

// A tool within the bounds on one definition and on the server's list (`listed` counts the
// tools before it), or the refusal that names the bound.
Status check_tool_bounds(const McpTool& tool, std::size_t listed) {
  if (listed == kMcpMaxServerTools) return fail(fmt::format("tools/list: больше {} инструментов", kMcpMaxServerTools));
  if (definition_bytes(tool) > kMcpMaxToolDefinitionBytes)
    return fail(fmt::format("tools/list: у инструмента «{}» имя, описание и схема вместе больше {} КБ",
                            truncate_chars(tool.name, kShownNameChars), kMcpMaxToolDefinitionBytes / 1024));
  return {};
}

// Every page of the tool list, at most 100 requests; the bounds are checked as each page is read,
// so the list stops at the first tool past one.
Result<std::vector<McpTool>> list_server_tools(const McpConnection& connection, const McpServerConfig& config,
                                               std::stop_token stop) {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int made = 0;; ++made) {
    if (made == kMaxToolPages) return fail("tools/list: больше 100 страниц");
    std::optional<json> params;
    if (cursor) params = json{{"cursor", *cursor}};
    const json page = TRY(mcp_send_request(connection, "tools/list", params, config.timeout, stop));
    const auto listed = page.is_object() ? page.find("tools") : page.end();
    if (!page.is_object() || listed == page.end() || !listed->is_array()) return fail("tools/list: нет массива tools");
    for (const json& item : *listed) {
      std::optional<McpTool> tool = listed_tool(config.name, item);
      if (!tool) continue;
      TRY(check_tool_bounds(*tool, tools.size()));
      tools.push_back(std::move(*tool));
    }
    const auto next = page.find("nextCursor");
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) return tools;
    cursor = next->get<std::string>();
  }
}

// initialize (its result is not examined), the notification, and the tool list.
Result<std::vector<McpTool>> server_handshake(const McpConnection& connection, const McpServerConfig& config,
                                              std::string_view version, std::stop_token stop) {
  const json params = {{"protocolVersion", kMcpProtocolVersion},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "velmo"}, {"version", version}}}};
  if (auto initialized = mcp_send_request(connection, "initialize", params, config.timeout, stop); !initialized)
    return fail("initialize MCP: " + initialized.error());
  TRY(mcp_send_notification(connection, "notifications/initialized", std::nullopt, config.timeout));
  return list_server_tools(connection, config, stop);
}

Result<McpConnected> connect_failed(McpServer& server, McpLive& data, std::string error) {
  data.error = error;
  set_server_state(server, mcp_state::error);
  return fail(std::move(error));
}

// The body of a disconnect, with `live` held.
void disconnect_locked(McpServer& server, McpLive& data, std::optional<std::string> error) {
  if (auto connection = std::exchange(data.connection, std::nullopt)) mcp_close_connection(*connection);
  set_transport(server, std::nullopt);
  data.tools.reset();
  set_server_state(server, error ? mcp_state::error : mcp_state::disconnected);
  data.error = std::move(error);
}

void kill_stdio_child_of(McpServer& server) {
  const std::optional<McpConnection> transport = server.transport();
  if (!transport) return;
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&transport->state)) mcp_kill_stdio_child(**stdio);
}

// `live` of an entry that nobody will use any more: its connects are told to stop first, so the
// wait is short and bounded. Without it (a connect that does not end at once) the stdio child is
// killed, which ends that connect, and the connect closes what it opened.
std::optional<McpServer::Live> lock_for_close(McpServer& server) {
  server.stop_connects();
  auto live = server.lock_live({}, kCloseLockWait);
  if (!live) kill_stdio_child_of(server);
  return live;
}

void forget_retiring(McpManager& manager, const McpServer& server) {
  auto retiring = manager.retiring.lock();
  std::erase_if(*retiring, [&](const std::shared_ptr<McpServer>& held) { return held.get() == &server; });
}

void keep_retiring(McpManager& manager, const std::shared_ptr<McpServer>& server) {
  auto retiring = manager.retiring.lock();
  if (std::ranges::find(*retiring, server) == retiring->end()) retiring->push_back(server);
}

// Closes an entry that left the map, unless a tools/call is under way on it: then the last call
// to end does it. The count is read again with `live` held, so a call that starts meanwhile
// waits for the close and connects afresh.
void close_retired(McpManager& manager, const std::shared_ptr<McpServer>& server) {
  // A call under way keeps its connection, and with it the connect it may be making.
  if (server->calls_under_way() > 0) return keep_retiring(manager, server);
  auto live = lock_for_close(*server);
  if (!live) return forget_retiring(manager, *server);
  const auto close = server->retired_close(*live);
  if (!close) return keep_retiring(manager, server);
  disconnect_locked(*server, **live, *close);
  forget_retiring(manager, *server);
}

void retire_server(McpManager& manager, const std::shared_ptr<McpServer>& server, std::optional<std::string> error) {
  server->retire(std::move(error));
  close_retired(manager, server);
}

bool is_in_map(McpManager& manager, const McpServer& server) {
  auto servers = manager.servers.lock();
  const auto found = servers->find(server.config.name);
  return found != servers->end() && found->second.get() == &server;
}

}  // namespace

std::shared_ptr<McpManager> make_mcp_manager(const VelmoHome& home, std::string app_version, McpTimings timings) {
  return std::make_shared<McpManager>(home.data_dir, std::move(app_version), timings);
}

std::shared_ptr<McpServer> mcp_ensure_server(McpManager& manager, const McpServerConfig& config) {
  std::shared_ptr<McpServer> replaced;
  auto fresh = std::make_shared<McpServer>(clone_mcp_server_config(config));
  {
    auto servers = manager.servers.lock();
    auto found = servers->find(config.name);
    if (found != servers->end() && !config.disabled && mcp_server_config_eq(found->second->config, config))
      return found->second;
    if (found != servers->end()) replaced = std::exchange(found->second, fresh);
    else servers->emplace(config.name, fresh);
  }
  if (replaced)
    retire_server(manager, replaced, config.disabled ? std::nullopt : std::optional<std::string>("конфигурация изменена"));
  return fresh;
}

Result<McpConnected> mcp_connect_server(McpServer& server, std::string_view version, std::stop_token stop) {
  const McpServerConfig& config = server.config;
  if (config.disabled) {
    set_server_state(server, mcp_state::disabled);
    return fail("сервер выключен");
  }
  // Before the wait, so that a connect waiting for another shows as connecting.
  set_server_state(server, mcp_state::connecting);
  // The entry's own stop ends the connect when the entry leaves the map meanwhile.
  const EitherStop either(std::move(stop), server.connects_stop());
  stop = either.token();
  auto live = server.lock_live(stop);
  if (!live) return fail(std::string(kMcpCancelled));
  McpLive& data = **live;
  if (data.connection) {
    if (data.tools) {
      set_server_state(server, mcp_state::connected);
      return McpConnected{*data.connection, *data.tools};
    }
    mcp_close_connection(*std::exchange(data.connection, std::nullopt));
    set_transport(server, std::nullopt);
  }
  data.tools.reset();
  set_server_state(server, mcp_state::connecting);

  auto opened = connect_mcp_server(config, version);
  if (!opened) return connect_failed(server, data, std::move(opened).error());
  set_transport(server, *opened);
  auto tools = server_handshake(*opened, config, version, stop);
  if (!tools) {
    // The server's own words are kept before the close, which ends the reader of its output.
    tools = fail(with_server_words(*opened, std::move(tools).error()));
    mcp_close_connection(*opened);
    set_transport(server, std::nullopt);
    // A stopped connect is no fault of the server's: the next use connects afresh.
    if (stop.stop_requested()) {
      set_server_state(server, mcp_state::disconnected);
      return fail(std::string(kMcpCancelled));
    }
    return connect_failed(server, data, std::move(tools).error());
  }
  if (stop.stop_requested()) {
    mcp_close_connection(*opened);
    set_transport(server, std::nullopt);
    set_server_state(server, mcp_state::disconnected);
    return fail(std::string(kMcpCancelled));
  }
  data.tools = *tools;
  data.error.reset();
  data.connection = *opened;
  set_server_state(server, mcp_state::connected);
  return McpConnected{std::move(*opened), std::move(*tools)};
}

void mcp_disconnect_server(McpServer& server, std::optional<std::string> error) {
  auto live = server.lock_live({});
  disconnect_locked(server, **live, std::move(error));
}

namespace {

// The disconnect of an entry that left the map.
void close_dropped(McpServer& server) {
  auto live = lock_for_close(server);
  if (live) disconnect_locked(server, **live, std::nullopt);
}

}  // namespace

void mcp_drop_server(McpManager& manager, const std::string& name) {
  std::shared_ptr<McpServer> dropped;
  {
    auto servers = manager.servers.lock();
    auto found = servers->find(name);
    if (found == servers->end()) return;
    dropped = std::move(found->second);
    servers->erase(found);
  }
  close_dropped(*dropped);
}

void mcp_sync_servers(McpManager& manager, const McpServerMap& set) {
  std::vector<std::pair<std::shared_ptr<McpServer>, std::optional<std::string>>> removed;
  {
    auto servers = manager.servers.lock();
    for (auto entry = servers->begin(); entry != servers->end();) {
      const auto wanted = set.find(entry->first);
      const bool gone = wanted == set.end() || wanted->second.disabled;
      if (!gone && mcp_server_config_eq(wanted->second, entry->second->config)) {
        ++entry;
        continue;
      }
      removed.emplace_back(entry->second, gone ? std::nullopt : std::optional<std::string>("конфигурация изменена"));
      entry = servers->erase(entry);
    }
  }
  for (auto& [server, error] : removed) retire_server(manager, server, std::move(error));
}

void mcp_list_connect_task(McpManager& manager, std::shared_ptr<McpServer> server) {
  rt::spawn_long_detached("mcp connect", [owner = manager.weak_from_this(), server = std::move(server),
                                          version = manager.version] {
    // An entry that left the map meanwhile (a save, a restart, the exit), or a manager gone, is
    // nobody's to show.
    const std::shared_ptr<McpManager> manager = owner.lock();
    if (!manager || !is_in_map(*manager, *server)) return;
    (void)mcp_connect_server(*server, version);
  });
}

rt::Task<std::vector<McpTool>> mcp_connect_task(McpManager& manager, std::shared_ptr<McpServer> server) {
  // Counted as a use of the entry from now on, so that a sync of another folder's set that takes
  // the entry out meanwhile closes it only after this connect, whose tools a turn waits for.
  struct Use {
    std::shared_ptr<McpManager> owner;
    std::shared_ptr<McpCallGuard> guard;  // ends before the manager it refers to
  };
  Use use{manager.shared_from_this(), std::make_shared<McpCallGuard>(manager, server)};
  return rt::spawn_long("mcp connect", [server = std::move(server), version = manager.version,
                                        use = std::move(use)]() -> Result<std::vector<McpTool>> {
    return TRY(mcp_connect_server(*server, version)).tools;
  });
}

McpCallGuard::McpCallGuard(McpManager& manager, std::shared_ptr<McpServer> server)
    : m_manager(manager), m_server(std::move(server)) {
  m_server->call_started();
}

McpCallGuard::~McpCallGuard() {
  if (m_server->call_ended()) close_retired(m_manager, m_server);
}

void mcp_shutdown_servers(McpManager& manager) {
  std::vector<std::shared_ptr<McpServer>> servers;
  {
    auto map = manager.servers.lock();
    for (auto& [name, server] : *map) servers.push_back(std::move(server));
    map->clear();
  }
  {
    auto retiring = manager.retiring.lock();
    servers.insert(servers.end(), retiring->begin(), retiring->end());
    retiring->clear();
  }
  // One bound for all: a connect that holds `live` for its whole request limit (up to an hour)
  // must not hold the exit; its child is then killed without the lock, which ends the connect.
  const auto deadline = std::chrono::steady_clock::now() + manager.timings.exit_wait;
  for (const auto& server : servers) {
    auto live = server->lock_live({}, rt::time_left(deadline));
    kill_stdio_child_of(*server);
  }
}

std::vector<std::string> mcp_live_names(McpManager& manager) {
  std::vector<std::string> names;
  auto servers = manager.servers.lock();
  for (const auto& [name, server] : *servers) names.push_back(name);
  return names;
}

}  // namespace velmo

// The transport-neutral operations on an MCP connection, dispatched to the transport it holds.
#include "mcp/mcp_connection.hpp"

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "mcp/mcp_stdio.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

using nlohmann::json;

namespace {

Status remote_missing(std::string_view kind) { return fail(fmt::format("MCP: транспорт {} не поддерживается", kind)); }

}  // namespace

Result<McpConnection> connect_mcp_server(const McpServerConfig& config, std::string_view /*version*/) {
  if (std::holds_alternative<McpStdio>(config.transport)) return McpConnection{TRY(mcp_connect_stdio(config))};
  return std::unexpected(remote_missing(mcp_transport_kind(config.transport)).error());
}

Result<json> mcp_send_request(const McpConnection& connection, std::string_view method,
                              const std::optional<json>& params, std::chrono::milliseconds timeout) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state)) {
    McpStdioState& state = **stdio;
    auto [id, slot] = mcp_register_request(state.pending);
    if (auto sent = mcp_stdio_write(state, jsonrpc_request(id, method, params), timeout); !sent) {
      mcp_forget_request(state.pending, id);
      return std::unexpected(std::move(sent).error());
    }
    return mcp_request_with_timeout(state.pending, id, slot, timeout);
  }
  return std::unexpected(remote_missing(connection.state.index() == 1 ? "http" : "sse").error());
}

Status mcp_send_notification(const McpConnection& connection, std::string_view method,
                             const std::optional<json>& params, std::chrono::milliseconds timeout) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state))
    return mcp_stdio_write(**stdio, jsonrpc_notification(method, params), timeout);
  return remote_missing(connection.state.index() == 1 ? "http" : "sse");
}

void mcp_close_connection(const McpConnection& connection) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state)) mcp_close_stdio(**stdio);
}

}  // namespace velmo

// The transport-neutral operations on an MCP connection, dispatched to the transport it holds.
#include "mcp/mcp_connection.hpp"

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "mcp/mcp_sse.hpp"
#include "mcp/mcp_stdio.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

using nlohmann::json;

namespace {

// A request of the transports whose replies arrive on a stream of their own.
template <class State, class Send>
Result<json> request_on_stream(State& state, std::string_view method, const std::optional<json>& params,
                               std::chrono::milliseconds timeout, Send send) {
  auto [id, slot] = mcp_register_request(state.pending);
  if (auto sent = send(state, jsonrpc_request(id, method, params), timeout); !sent) {
    mcp_forget_request(state.pending, id);
    return std::unexpected(std::move(sent).error());
  }
  return mcp_request_with_timeout(state.pending, id, slot, timeout);
}

}  // namespace

Result<McpConnection> connect_mcp_server(const McpServerConfig& config, std::string_view version) {
  if (std::holds_alternative<McpStdio>(config.transport)) return McpConnection{TRY(mcp_connect_stdio(config))};
  if (std::holds_alternative<McpHttp>(config.transport)) return McpConnection{TRY(mcp_connect_http(config, version))};
  return McpConnection{TRY(mcp_connect_sse(config, version))};
}

Result<json> mcp_send_request(const McpConnection& connection, std::string_view method,
                              const std::optional<json>& params, std::chrono::milliseconds timeout) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state))
    return request_on_stream(**stdio, method, params, timeout, &mcp_stdio_write);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state))
    return request_on_stream(**sse, method, params, timeout, &mcp_sse_post);
  McpHttpState& http = *std::get<std::shared_ptr<McpHttpState>>(connection.state);
  const std::uint64_t id = http.next_id.fetch_add(1);
  auto reply = TRY(mcp_http_request(http, id, jsonrpc_request(id, method, params), timeout));
  return jsonrpc_result(reply ? *reply : json(), id);
}

Status mcp_send_notification(const McpConnection& connection, std::string_view method,
                             const std::optional<json>& params, std::chrono::milliseconds timeout) {
  const json message = jsonrpc_notification(method, params);
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state))
    return mcp_stdio_write(**stdio, message, timeout);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state))
    return mcp_sse_post(**sse, message, timeout);
  TRY(mcp_http_request(*std::get<std::shared_ptr<McpHttpState>>(connection.state), std::nullopt, message, timeout));
  return {};
}

void mcp_close_connection(const McpConnection& connection) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state)) mcp_close_stdio(**stdio);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state)) mcp_close_sse(**sse);
}

}  // namespace velmo

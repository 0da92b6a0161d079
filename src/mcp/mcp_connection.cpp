// The transport-neutral operations on an MCP connection, dispatched to the transport it holds.
#include "mcp/mcp_connection.hpp"

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "mcp/mcp_sse.hpp"
#include "mcp/mcp_stdio.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

using nlohmann::json;

namespace {

// The bound on telling an HTTP server that a request is cancelled, sent after the caller left.
constexpr auto kCancelPostLimit = std::chrono::milliseconds(10000);

// A request of the transports whose replies arrive on a stream of their own. On a stop the server
// is told that the request is cancelled, and its reply, should one come, is dropped.
template <class State, class Send>
Result<json> request_on_stream(State& state, std::string_view method, const std::optional<json>& params,
                               std::chrono::milliseconds timeout, std::stop_token stop, Send send) {
  auto [id, slot] = mcp_register_request(state.pending);
  if (auto sent = send(state, jsonrpc_request(id, method, params)); !sent) {
    mcp_forget_request(state.pending, id);
    return std::unexpected(std::move(sent).error());
  }
  auto reply = mcp_request_with_timeout(state.pending, id, slot, timeout, stop);
  if (!reply && stop.stop_requested()) (void)send(state, mcp_cancel_notification(id));
  return reply;
}

Status stdio_send(McpStdioState& state, const json& message) { return mcp_stdio_write(state, message); }

// A POST of the legacy transport. The cancellation of a stopped request is posted apart, so that
// the stop is not held by the server's answer to it.
Status sse_send(const std::shared_ptr<McpSseState>& state, const json& message, std::chrono::milliseconds timeout) {
  if (message.value("method", "") != "notifications/cancelled") return mcp_sse_post(*state, message, timeout);
  rt::spawn_long_detached("mcp cancel", [state, message, limit = std::min(timeout, kCancelPostLimit)] {
    (void)mcp_sse_post(*state, message, limit);
  });
  return {};
}

// The same for the streamable HTTP transport.
void http_cancel(const std::shared_ptr<McpHttpState>& state, std::uint64_t id, std::chrono::milliseconds timeout) {
  rt::spawn_long_detached("mcp cancel", [state, id, limit = std::min(timeout, kCancelPostLimit)] {
    (void)mcp_http_request(*state, std::nullopt, mcp_cancel_notification(id), limit);
  });
}

}  // namespace

Result<McpConnection> connect_mcp_server(const McpServerConfig& config, std::string_view version) {
  if (std::holds_alternative<McpStdio>(config.transport)) return McpConnection{TRY(mcp_connect_stdio(config))};
  if (std::holds_alternative<McpHttp>(config.transport)) return McpConnection{TRY(mcp_connect_http(config, version))};
  return McpConnection{TRY(mcp_connect_sse(config, version))};
}

Result<json> mcp_send_request(const McpConnection& connection, std::string_view method,
                              const std::optional<json>& params, std::chrono::milliseconds timeout,
                              std::stop_token stop) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state))
    return request_on_stream(**stdio, method, params, timeout, stop, &stdio_send);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state)) {
    auto send = [&](McpSseState&, const json& message) { return sse_send(*sse, message, timeout); };
    return request_on_stream(**sse, method, params, timeout, stop, send);
  }
  const auto& http = std::get<std::shared_ptr<McpHttpState>>(connection.state);
  const std::uint64_t id = http->next_id.fetch_add(1);
  auto reply = mcp_http_request(*http, id, jsonrpc_request(id, method, params), timeout, stop);
  if (!reply && stop.stop_requested()) {
    http_cancel(http, id, timeout);
    return fail(std::string(kMcpCancelled));
  }
  if (!reply) return std::unexpected(std::move(reply).error());
  return jsonrpc_result(*reply ? **reply : json(), id);
}

Status mcp_send_notification(const McpConnection& connection, std::string_view method,
                             const std::optional<json>& params, std::chrono::milliseconds timeout) {
  const json message = jsonrpc_notification(method, params);
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state))
    return mcp_stdio_write(**stdio, message);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state))
    return mcp_sse_post(**sse, message, timeout);
  TRY(mcp_http_request(*std::get<std::shared_ptr<McpHttpState>>(connection.state), std::nullopt, message, timeout));
  return {};
}

std::string with_server_words(const McpConnection& connection, std::string error) {
  const auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state);
  if (!stdio) return error;
  const std::vector<std::string> lines = (*stdio)->stderr_tail.lines();
  if (lines.empty()) return error;
  error += "\nСервер сообщил:";
  for (const std::string& line : lines) error += "\n" + line;
  return error;
}

void mcp_close_connection(const McpConnection& connection) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&connection.state)) mcp_close_stdio(**stdio);
  if (auto* sse = std::get_if<std::shared_ptr<McpSseState>>(&connection.state)) mcp_close_sse(**sse);
}

}  // namespace velmo

// The legacy HTTP MCP transport: one event stream, opened by a GET, carries the address to post
// messages to (the "endpoint" event) and every reply; messages are POSTs to that address.
#pragma once

#include "common/result.hpp"
#include "http/client.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

// What the stream's reader has told: the endpoint accepted last, and whether the reader has ended
// (after which no endpoint will come).
struct McpSseEndpoint {
  std::optional<std::string> url;
  bool reader_ended = false;

  bool operator==(const McpSseEndpoint&) const = default;
};

struct McpSseState {
  McpSseState(McpHeaderMap configured, http::Client http_client)
      : headers(std::move(configured)), client(std::move(http_client)) {}
  McpSseState(const McpSseState&) = delete;
  McpSseState& operator=(const McpSseState&) = delete;
  // Stops the reader, which would otherwise wait on a quiet stream for as long as it stays open.
  ~McpSseState();

  McpHeaderMap headers;
  http::Client client;
  // Written by the reader alone; read by the connect and every POST.
  std::shared_ptr<rt::Watch<McpSseEndpoint>> endpoint = std::make_shared<rt::Watch<McpSseEndpoint>>();
  PendingReplies pending;
  // The stream's reader until the close takes it; its stop ends the stream.
  std::mutex reader_lock;
  std::optional<rt::Task<void>> reader;
  std::stop_source reader_stop;
};

// Opens the stream and waits, at most the config's timeout, for an acceptable endpoint.
[[nodiscard]] Result<std::shared_ptr<McpSseState>> mcp_connect_sse(const McpServerConfig& config,
                                                                     std::string_view version);

// Posts the message to the current endpoint; the reply comes on the stream.
[[nodiscard]] Status mcp_sse_post(McpSseState& state, const nlohmann::json& message, std::chrono::milliseconds timeout);

// Waiting requests fail, the reader stops and the stream ends; nothing is sent to the server.
void mcp_close_sse(McpSseState& state);

}  // namespace velmo

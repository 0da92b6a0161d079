// An open MCP transport of one server and what the rest of the program does with it: connect,
// send a request and wait for its result, send a notification, close.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace velmo {

struct McpServerConfig;
struct McpStdioState;
struct McpHttpState;
struct McpSseState;

// One of the three transports, shared by whoever holds the connection; it lives while anyone does.
struct McpConnection {
  std::variant<std::shared_ptr<McpStdioState>, std::shared_ptr<McpHttpState>, std::shared_ptr<McpSseState>> state;
};

// Opens the transport of the config; no MCP message is sent (the handshake is the caller's).
// `version` is the program's version, for the HTTP transports' user agent.
[[nodiscard]] Result<McpConnection> connect_mcp_server(const McpServerConfig& config, std::string_view version);

// Sends the request and waits for its reply: the write has `timeout`, and the wait has its own
// `timeout` from the moment it was sent. Gives the reply's result or an error text. A stop ends
// the wait at once with kMcpCancelled ("cancelled"): the server is sent notifications/cancelled
// for the request, a late reply is dropped, and the connection stays usable.
[[nodiscard]] Result<nlohmann::json> mcp_send_request(const McpConnection& connection, std::string_view method,
                                                      const std::optional<nlohmann::json>& params,
                                                      std::chrono::milliseconds timeout, std::stop_token stop = {});

// Sends the notification; nothing is waited for after it.
[[nodiscard]] Status mcp_send_notification(const McpConnection& connection, std::string_view method,
                                           const std::optional<nlohmann::json>& params,
                                           std::chrono::milliseconds timeout);

// The failure of a connect told with the server's own words: for a program, the last lines of its
// standard error after "Сервер сообщил:"; the error alone when it wrote nothing (or for an address).
[[nodiscard]] std::string with_server_words(const McpConnection& connection, std::string error);

// Shuts the transport and waits for it; waiting requests fail with "MCP-сервер отключился".
void mcp_close_connection(const McpConnection& connection);

}  // namespace velmo

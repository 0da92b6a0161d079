// The streamable HTTP MCP transport: every message is one POST whose answer carries the reply as
// JSON or as a short event stream; and the HTTP client both HTTP transports share, with its rule
// for redirects.
#pragma once

#include "common/result.hpp"
#include "http/client.hpp"
#include "mcp/mcp_config.hpp"
#include "sse/sse.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

struct McpHttpState {
  Url url;
  McpHeaderMap headers;
  http::Client client;
  std::mutex session_lock;  // held only to copy or replace the id
  std::optional<std::string> session_id;
  std::atomic<std::uint64_t> next_id{1};
};

// One client per connection: the user agent "Velmo-Desktop/{version}", the layer's proxies and
// TLS, no overall limit, and every 3xx handed back for mcp_open to follow.
[[nodiscard]] Result<http::Client> mcp_http_client(std::string_view version);

// Whether a redirect from a chain that began at `first_url` and has visited `visited` addresses
// may go on to `next_url`: only within the first address's origin, and at most 4 times.
bool mcp_redirect_policy(std::string_view first_url, std::string_view next_url, int visited);

// How the limit of an exchange applies: to the whole of it, or (for a stream that lasts as long as
// the connection) only until the answer's head, the body then read without limits.
enum class McpExchange { whole, head_only };

// Sends the request and follows redirects as mcp_redirect_policy allows; the redirecting answer
// is the answer where it does not. The limit is `deadline`.
[[nodiscard]] http::HttpResult<http::Response> mcp_open(const http::Client& client, http::Request request,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        McpExchange exchange, std::stop_token stop = {});

// Adds the configured headers to a request, in the order of their names.
void add_configured_headers(http::Request& request, const McpHeaderMap& headers);

// The status and the start of the body, for a message: ("401 Unauthorized", "Unauthorized").
std::string status_and_excerpt(http::Response& response);

// sse_feed that keeps the unfinished event within kMcpMessageMaxBytes; false once it grows past.
[[nodiscard]] bool mcp_sse_feed(SseReader& reader, std::string_view chunk, SseVisitor visit);
inline constexpr std::string_view kMcpEventTooLarge = "an unfinished event of more than 67108864 bytes";

[[nodiscard]] Result<std::shared_ptr<McpHttpState>> mcp_connect_http(const McpServerConfig& config,
                                                                       std::string_view version);

// One exchange: the reply to the request `id`, nothing for an accepted notification (no id), or an
// error text. A stop ends it at once, the answer's body included.
[[nodiscard]] Result<std::optional<nlohmann::json>> mcp_http_request(McpHttpState& state, std::optional<std::uint64_t> id,
                                                                     const nlohmann::json& message,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token stop = {});

// The event data's JSON when it is an object whose id is `id`.
std::optional<nlohmann::json> find_sse_response(std::string_view data, std::uint64_t id);

}  // namespace velmo

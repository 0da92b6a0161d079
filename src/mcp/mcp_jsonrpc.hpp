// JSON-RPC over an MCP transport: the messages, request ids, the table of requests waiting for
// their replies (for the transports whose replies arrive on a stream of their own), the reading
// of a reply, and the server's own requests, which the client answers.
#pragma once

#include "common/result.hpp"
#include "runtime/oneshot.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// What one message, one line or one unfinished event of a server may hold: past it the stream
// counts as ended, so a server that never ends a line cannot exhaust the memory.
inline constexpr std::size_t kMcpMessageMaxBytes = std::size_t{64} << 20;

struct PendingReplies {
  std::mutex mutex;  // held only to insert, look up or remove; never across a wait
  std::map<std::uint64_t, rt::OneShotSender<nlohmann::json>> waiting;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> open{true};
};

// Compact, members in key order; a message without parameters has no "params".
nlohmann::json jsonrpc_request(std::uint64_t id, std::string_view method, const std::optional<nlohmann::json>& params);
nlohmann::json jsonrpc_notification(std::string_view method, const std::optional<nlohmann::json>& params);
// The message as sent: compact JSON, invalid UTF-8 in strings replaced.
std::string jsonrpc_text(const nlohmann::json& message);

// Takes the next id and a slot for its reply.
std::pair<std::uint64_t, rt::OneShotReceiver<nlohmann::json>> mcp_register_request(PendingReplies& pending);
// Removes the entry of `id` (a request that failed to send or gave up).
void mcp_forget_request(PendingReplies& pending, std::uint64_t id);
// Hands a reply to the request waiting for its id; anything else is dropped.
void mcp_deliver_response(PendingReplies& pending, const nlohmann::json& message);
// The stream ended: `open` false, every waiting request learns that no reply will come.
void mcp_fail_pending(PendingReplies& pending);
// Waits for the reply at most `timeout` from now. A stop ends the wait with kMcpCancelled and
// forgets the request, so that a late reply is dropped.
[[nodiscard]] Result<nlohmann::json> mcp_request_with_timeout(PendingReplies& pending, std::uint64_t id,
                                                              rt::OneShotReceiver<nlohmann::json>& slot,
                                                              std::chrono::milliseconds timeout,
                                                              std::stop_token stop = {});

// The error of a request whose wait a stop ended.
inline constexpr std::string_view kMcpCancelled = "cancelled";
// The notification that tells the server the client no longer waits for the request `id`.
nlohmann::json mcp_cancel_notification(std::uint64_t id);

// A message that names a method is the server's own request or notification, never a reply.
bool is_server_message(const nlohmann::json& message);
// The answer to the server's request: ping gets an empty result, any other method the error
// -32601; a notification (no id) gets none.
std::optional<nlohmann::json> mcp_answer_server_request(const nlohmann::json& message);

// The reply's result, or its error as text ("message (code)").
[[nodiscard]] Result<nlohmann::json> jsonrpc_result(const nlohmann::json& message, std::uint64_t id);

// An HTTP error body for a message: trimmed, at most 4000 characters, "пустой ответ" when empty.
std::string http_body_excerpt(std::string_view body);

// A duration in seconds in its shortest decimal form: 60000 ms → "60", 1500 ms → "1.5".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace velmo

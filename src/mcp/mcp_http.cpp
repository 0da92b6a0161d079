// The streamable HTTP transport and the HTTP client of both HTTP transports.
#include "mcp/mcp_http.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "http/redirect.hpp"
#include "http/status_text.hpp"
#include "mcp/mcp_jsonrpc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Turns each JSON-RPC message into an HTTP POST and takes the reply out of the answer, either a
// JSON body or the events of a stream. mcp_connect_http only builds the state and sends nothing;
// mcp_http_request builds the POST from that state, sends it through mcp_open, stores the session
// id the answer brings and then reads the reply. Later POSTs carry that id, so writing and copying
// it both happen under session_lock, which is released before the network is used.
constexpr int kMaxAddresses = 5;
// Room a stream's buffer gets at once when an event grows large, so that it is not copied again
// near the cap (a copy holds the old buffer and the new one together).
constexpr std::size_t kLargeEvent = std::size_t{16} << 20;
// The 4 MiB above the 64 MiB cap leave room for a chunk of that size on top of a buffer that is
// just at the cap.
constexpr std::size_t kEventRoom = kMcpMessageMaxBytes + (std::size_t{4} << 20);

// Visible ASCII and tabs: what a header value this transport takes as it is may hold.
bool is_visible_ascii(std::string_view text) {
  // Bytes from 128 up fail whether char is signed (they are negative) or not (they exceed 126). An
  // empty value passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::optional<std::chrono::milliseconds> time_to(Clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left gives a limit of 1 ms and not zero.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return left;
}

http::Error out_of_time() {
  return http::Error{http::ErrorKind::Timeout, "the request took longer than its time limit",
                     "the request took longer than its time limit"};
}

// The body and the headers that describe it go together, or the next request would announce a body
// it does not have.
void drop_body(http::Request& request) {
  request.body = std::monostate{};
  std::erase_if(request.headers, [](const http::Header& header) { return http::is_body_header(header.name); });
}

}  // namespace

Result<http::Client> mcp_http_client(std::string_view version) {
  http::ClientSettings settings;
  settings.user_agent = fmt::format("Velmo-Desktop/{}", version);
  settings.redirects = http::RedirectMode::HandBack;
  // mcp_open sets the limits on each request instead, because a limit for the whole client would
  // also cut streams meant to stay open.
  settings.request_limit = std::nullopt;
  return http::Client::create(std::move(settings));
}

bool mcp_redirect_policy(std::string_view first_url, std::string_view next_url, int visited) {
  const auto first = http::origin_of(first_url);
  // `first` is tested on its own because two addresses without an origin would compare equal.
  // `visited` includes the first address: 4 still allows a fifth address, 5 allows no more.
  return first && first == http::origin_of(next_url) && visited < kMaxAddresses;
}

http::HttpResult<http::Response> mcp_open(const http::Client& client, http::Request request, Clock::time_point deadline,
                                          McpExchange exchange, std::stop_token stop) {
  // Copied because request.url changes with each redirect, while the origin is always compared
  // with the first address.
  const std::string first_url = request.url;
  for (int visited = 1;; ++visited) {
    // Worked out again for each address, so redirects share one limit: of 30 s, a first answer
    // that took 10 s leaves 20 s for the next.
    const auto left = time_to(deadline);
    if (!left) return std::unexpected(out_of_time());
    request.head_timeout = *left;
    if (exchange == McpExchange::whole) {
      request.total_timeout = *left;
      request.wait_timeout = *left;
    } else {
      // A server may say nothing on its stream for hours, and the stream has no size.
      request.wait_timeout = std::chrono::milliseconds::max();
      request.body_limit = http::kNoBodyLimit;
    }
    // The request is not moved in, since a redirect changes it and sends it again.
    auto response = client.open(request, stop);
    if (!response) return response;
    const http::ResponseHead& head = response->head();
    const auto location = head.header("Location");
    if (!http::is_redirect_status(head.status) || !location) return response;
    // A relative Location is resolved against the address that sent it, not against the first one.
    auto next = http::resolve_redirect(request.url, *location);
    if (!next || !mcp_redirect_policy(first_url, *next, visited)) return response;

    http::RedirectMethod method = http::method_after_redirect(head.status, request.method);
    request.method = std::move(method.method);
    if (!method.keeps_body) drop_body(request);
    request.url = std::move(*next);
  }
}

void add_configured_headers(http::Request& request, const McpHeaderMap& headers) {
  for (const auto& [name, value] : headers) request.headers.push_back({.name = name, .value = value});
}

std::string status_and_excerpt(http::Response& response) {
  auto body = response.read_all();
  // A body that cannot be read counts as empty, so the status still reaches the message.
  return fmt::format("{}: {}", http::status_text(response.head().status), http_body_excerpt(body ? *body : ""));
}

bool mcp_sse_feed(SseReader& reader, std::string_view chunk, SseVisitor visit) {
  std::string& buffer = reader.buffer;
  const std::size_t unfinished = buffer.size() + chunk.size();
  // With 10 MiB held and a chunk of 7 MiB the sum passes 16 MiB, and the full room is reserved in
  // one step. The capacity test keeps later chunks from reserving again.
  if (unfinished > kLargeEvent && buffer.capacity() < kEventRoom) buffer.reserve(kEventRoom);
  sse_feed(reader, chunk, visit);
  // Measured after sse_feed, so the limit applies to what stays in the buffer and not to the
  // chunk. Events completed by this chunk have already gone to `visit`.
  if (buffer.size() > kMcpMessageMaxBytes) return false;
  // What a large event left behind is given back.
  if (buffer.capacity() > kLargeEvent && buffer.size() < kLargeEvent / 2) buffer.shrink_to_fit();
  return true;
}

Result<std::shared_ptr<McpHttpState>> mcp_connect_http(const McpServerConfig& config, std::string_view version) {
  // The config must hold the McpHttp alternative; std::get throws on any other.
  const auto& remote = std::get<McpHttp>(config.transport);
  auto client = mcp_http_client(version);
  if (!client) return fail(fmt::format("MCP HTTP: {}", client.error()));
  auto state = std::make_shared<McpHttpState>(remote.url, remote.headers, std::move(*client));
  return state;
}

std::optional<json> find_sse_response(std::string_view data, std::uint64_t id) {
  auto read = read_json(data, {.max_bytes = kMcpMessageMaxBytes});
  // A server's own request on the stream may carry the same id; it is never the reply.
  if (!read || !read->value.is_object() || is_server_message(read->value)) return std::nullopt;
  auto found = read->value.find("id");
  // The type is tested before the value is read. For id 7, neither "7" nor 7.0 matches.
  if (found == read->value.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id)
    return std::nullopt;
  return std::move(read->value);
}

namespace {

http::Request mcp_post(McpHttpState& state, const json& message) {
  http::Request request{.method = "POST", .url = state.url.text};
  add_configured_headers(request, state.headers);
  request.headers.push_back({.name = "Accept", .value = "application/json, text/event-stream"});
  request.headers.push_back({.name = "MCP-Protocol-Version", .value = std::string(kMcpProtocolVersion)});
  // A configured Content-Type takes the place of the default.
  if (!state.headers.contains("Content-Type"))
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  {
    std::lock_guard lock(state.session_lock);
    if (state.session_id) request.headers.push_back({.name = "Mcp-Session-Id", .value = *state.session_id});
  }
  request.body = jsonrpc_text(message);
  return request;
}

void keep_session_id(McpHttpState& state, const http::ResponseHead& head) {
  const auto value = head.header("Mcp-Session-Id");
  // An answer without a usable id leaves the earlier one in place.
  if (!value || !is_visible_ascii(*value)) return;
  std::lock_guard lock(state.session_lock);
  state.session_id = std::string(*value);
}

bool is_event_stream(const http::ResponseHead& head) {
  const auto type = head.header("Content-Type");
  // Lower case and a prefix test let "Text/Event-Stream; charset=utf-8" match too.
  return type && is_visible_ascii(*type) && ascii_lower(*type).starts_with("text/event-stream");
}

// The events of the answer until the one that carries the reply; the rest is not read.
Result<json> read_reply_events(http::Response& response, std::uint64_t id) {
  SseReader reader;
  std::optional<json> found;
  auto look = [&](std::string_view data, std::optional<std::string_view>) {
    // One chunk can hold several events; those after the reply must not overwrite it.
    if (!found) found = find_sse_response(data, id);
  };
  while (!found) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(fmt::format("MCP SSE: {}", chunk.error().message));
    // An empty optional is the end of the body, not an error.
    if (!*chunk) break;
    if (!mcp_sse_feed(reader, **chunk, look)) return fail(fmt::format("MCP SSE: {}", kMcpEventTooLarge));
  }
  // The stream may end with an event still in the reader, and that event can be the reply.
  if (!found) sse_finish(reader, look);
  if (!found) return fail("MCP SSE-поток закончился без ответа");
  return std::move(*found);
}

}  // namespace

Result<std::optional<json>> mcp_http_request(McpHttpState& state, std::optional<std::uint64_t> id, const json& message,
                                             std::chrono::milliseconds timeout, std::stop_token stop) {
  // Fixed once, so that redirects and the reading of the body all count against the same timeout.
  const auto deadline = Clock::now() + timeout;
  auto response = mcp_open(state.client, mcp_post(state, message), deadline, McpExchange::whole, std::move(stop));
  if (!response) return fail(fmt::format("MCP HTTP: {}", response.error().message));
  const http::ResponseHead& head = response->head();
  // Done before the status check, so an error answer can also replace the session id.
  keep_session_id(state, head);
  if (head.status < 200 || head.status > 299) return fail(fmt::format("MCP HTTP {}", status_and_excerpt(*response)));
  // A notification expects no reply, so any 2xx status is enough and the body is not read.
  if (!id) return std::optional<json>();
  if (is_event_stream(head)) return TRY(read_reply_events(*response, *id));

  auto body = response->read_all();
  if (!body) return fail(fmt::format("MCP HTTP: {}", body.error().message));
  // Unlike the event branch, this one does not compare the reply's id; jsonrpc_result does that
  // when it reads the message.
  auto read = read_json(*body, {.max_bytes = kMcpMessageMaxBytes});
  if (!read) return fail("MCP прислал ни JSON, ни text/event-stream");
  return std::move(read->value);
}

}  // namespace velmo

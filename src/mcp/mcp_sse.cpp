// The legacy HTTP transport: the stream's reader, the endpoint it announces, and the POSTs.
#include "mcp/mcp_sse.hpp"

#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "http/redirect.hpp"
#include "http/status_text.hpp"
#include "mcp/mcp_http.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs on the reader's thread. Data that does not parse as JSON within the size cap is dropped
// without a word, and the state is held only for the delivery itself.
void deliver_event(const std::weak_ptr<McpSseState>& weak, std::string_view data) {
  auto read = read_json(data, {.max_bytes = kMcpMessageMaxBytes});
  if (!read) return;
  if (auto state = weak.lock()) mcp_deliver_response(state->pending, read->value);
}

// An "endpoint" event: the address messages go to, accepted only on the stream's own origin.
void take_endpoint(rt::Watch<McpSseEndpoint>& endpoint, const Url& base, std::string_view data) {
  auto resolved = resolve_reference(base, trim_unicode(data));
  if (!resolved || http::origin_of(resolved->text) != http::origin_of(base.text)) {
    fmt::print(stderr, "MCP SSE: endpoint на другом адресе — отклонён\n");
    return;
  }
  endpoint.set({resolved->text, false});
}

// Reads the stream until it ends, breaks or is stopped (the stop breaks it). Holds the state only
// by a weak reference: what arrives for a released connection is dropped.
void read_event_stream(http::Response response, const Url& base, rt::Watch<McpSseEndpoint>& endpoint,
                       const std::weak_ptr<McpSseState>& weak) {
  SseReader reader;
  auto take = [&](std::string_view data, std::optional<std::string_view> event) {
    // Only the name "endpoint" is special; an event with another name, or with none, is treated as
    // a JSON-RPC message.
    if (event == "endpoint") return take_endpoint(endpoint, base, data);
    deliver_event(weak, data);
  };
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk || !*chunk) break;
    if (!mcp_sse_feed(reader, **chunk, take)) {
      // Clears what the refused feed left behind, so that the sse_finish below has no partial
      // event to deliver.
      reader = {};
      break;
    }
  }
  // Comes before the pending requests are failed, so an answer left in the reader at the stream's
  // end still reaches its caller.
  sse_finish(reader, [&](std::string_view data, std::optional<std::string_view>) { deliver_event(weak, data); });
  if (auto state = weak.lock()) mcp_fail_pending(state->pending);
  McpSseEndpoint last = endpoint.get();
  // Keeps the announced address and adds the end mark; setting the watch also wakes a connect that
  // is still waiting for the endpoint.
  last.reader_ended = true;
  endpoint.set(std::move(last));
}

http::Request sse_get(const McpSse& remote) {
  http::Request request{.method = "GET", .url = remote.url.text};
  add_configured_headers(request, remote.headers);
  request.headers.push_back({.name = "Accept", .value = "text/event-stream"});
  return request;
}

}  // namespace

// The reader holds the state only weakly, so the state can go while the stream is still being
// read; this stop breaks that read.
McpSseState::~McpSseState() { reader_stop.request_stop(); }

Result<std::shared_ptr<McpSseState>> mcp_connect_sse(const McpServerConfig& config, std::string_view version) {
  const auto& remote = std::get<McpSse>(config.transport);
  auto client = mcp_http_client(version);
  if (!client) return fail(fmt::format("MCP SSE GET: {}", client.error()));
  auto state = std::make_shared<McpSseState>(remote.headers, std::move(*client));

  // The limit bounds the connection and the answer's head; the stream then lasts as long as the
  // connection does.
  auto response = mcp_open(state->client, sse_get(remote), Clock::now() + config.timeout, McpExchange::head_only,
                           state->reader_stop.get_token());
  if (!response) return fail(fmt::format("MCP SSE GET: {}", response.error().message));
  const int status = response->head().status;
  if (status < 200 || status > 299) return fail(fmt::format("MCP SSE GET: {}", http::status_text(status)));

  // The task owns the response and shares the endpoint watch, but gets the state weakly: the state
  // holds the reader, and a strong reference back would keep both alive until the stream ended by
  // itself.
  auto reader = rt::spawn_long("mcp sse", [response = std::move(*response), base = remote.url,
                                           endpoint = state->endpoint,
                                           weak = std::weak_ptr<McpSseState>(state)]() mutable {
    read_event_stream(std::move(response), base, *endpoint, weak);
  });
  {
    std::lock_guard lock(state->reader_lock);
    state->reader.emplace(std::move(reader));
  }

  // A fresh limit, separate from the one on the answer's head: with a timeout of 30 s the whole
  // connect can take about 60 s.
  const auto deadline = Clock::now() + config.timeout;
  auto seen = state->endpoint->snapshot();
  // The address is tested before the end mark, so the wait fails for a closed stream only when no
  // address was announced.
  while (!seen.value.url) {
    if (seen.value.reader_ended) {
      mcp_close_sse(*state);
      return fail("MCP SSE-поток закрылся до события endpoint");
    }
    // Passing the version of the value just examined lets a change made since then end the wait
    // instead of being missed.
    auto changed = state->endpoint->wait_changed(seen.version, {}, rt::time_left(deadline));
    if (!changed) {
      mcp_close_sse(*state);
      return fail("MCP SSE: не получен endpoint");
    }
    seen = std::move(changed.value());
  }
  return state;
}

Status mcp_sse_post(McpSseState& state, const json& message, std::chrono::milliseconds timeout) {
  const auto url = state.endpoint->get().url;
  if (!url) return fail("MCP SSE: нет endpoint");
  http::Request request{.method = "POST", .url = *url};
  add_configured_headers(request, state.headers);
  request.headers.push_back({.name = "Accept", .value = "application/json"});
  // A configured Content-Type takes precedence; the default is added only where there is none, so
  // the header is not sent twice.
  if (!state.headers.contains("Content-Type"))
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
  request.body = jsonrpc_text(message);

  // Success means only that the server took the message, for instance with a 202. The JSON-RPC
  // answer is not read from this response; it arrives on the stream through deliver_event.
  auto response = mcp_open(state.client, std::move(request), Clock::now() + timeout, McpExchange::whole);
  if (!response) return fail(fmt::format("MCP SSE POST: {}", response.error().message));
  const int status = response->head().status;
  if (status < 200 || status > 299) return fail(fmt::format("MCP SSE POST {}", status_and_excerpt(*response)));
  return {};
}

void mcp_close_sse(McpSseState& state) {
  // The exchange lets one caller through; a second or concurrent close finds false and returns at
  // once.
  if (!state.pending.open.exchange(false)) return;
  // Waiting requests are failed first, so their callers need not wait for the reader to wind down.
  // The stop then goes out before the reader's handle is dropped, so that its read is already
  // being broken off.
  mcp_fail_pending(state.pending);
  std::lock_guard lock(state.reader_lock);
  state.reader_stop.request_stop();
  state.reader.reset();
}

}  // namespace velmo

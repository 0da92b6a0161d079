// The two HTTP transports against server-everything from the npm registry, on 127.0.0.1.
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_sse.hpp"

#include "support/mcp_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The handshake is left to the caller: each test sends initialize itself, so it can look at the
// transport's state before and after it.
McpConnection connect_to(const json& entry) {
  auto config = parse_mcp_server("everything", entry);
  EXPECT_TRUE(config) << config.error();
  auto connection = connect_mcp_server(*config, "1.0");
  EXPECT_TRUE(connection) << connection.error();
  return connection ? std::move(*connection) : McpConnection{};
}

// A failed request is recorded and gives an empty string, which matches no expected "Echo: ..."
// reply. The text is read from the first content item of the result.
std::string echo(const McpConnection& connection, const std::string& message, std::chrono::milliseconds timeout = 30s) {
  auto result = mcp_send_request(connection, "tools/call", json{{"name", "echo"}, {"arguments", {{"message", message}}}},
                                 timeout);
  EXPECT_TRUE(result) << result.error();
  return result ? result->at("content").at(0).at("text").get<std::string>() : std::string();
}

bool lists_echo(const McpConnection& connection) {
  auto tools = mcp_send_request(connection, "tools/list", std::nullopt, 30s);
  EXPECT_TRUE(tools) << tools.error();
  if (!tools) return false;
  for (const json& tool : tools->at("tools"))
    if (tool.at("name") == "echo") return true;
  return false;
}

// A POST of our own to the server, without the session id.
int post_status(const std::string& url, const json& message) {
  // A client of its own bypasses the connection, so nothing the connection has stored is sent
  // along. The Accept header names both types because a streamable HTTP server may answer with
  // either. Without a response the result is 0, which is no HTTP status.
  auto client = mcp_http_client("1.0");
  http::Request request{.method = "POST", .url = url, .body = message.dump()};
  request.headers = {{.name = "Accept", .value = "application/json, text/event-stream"},
                     {.name = "Content-Type", .value = "application/json"}};
  auto response = client->fetch(std::move(request));
  EXPECT_TRUE(response) << response.error().message;
  return response ? response->head.status : 0;
}

TEST(McpHttpPeer, StreamableHttp) {
  // Declared before the connection, the peer is destroyed after it, so the server outlives its
  // client.
  testing::McpHttpPeer peer("streamableHttp");
  ASSERT_TRUE(peer.ready());
  McpConnection connection = connect_to(json{{"url", peer.url("/mcp")}});
  // This refers to the state the connection itself uses, so the session id stored during
  // initialize becomes visible here.
  auto& state = *std::get<std::shared_ptr<McpHttpState>>(connection.state);
  EXPECT_FALSE(state.session_id);

  auto initialized = mcp_send_request(connection, "initialize", testing::mcp_initialize_params("velmo-test"), 30s);
  ASSERT_TRUE(initialized) << initialized.error();
  ASSERT_TRUE(state.session_id);
  EXPECT_FALSE(state.session_id->empty());
  // The server refuses the notification without the session; ours carries it.
  EXPECT_EQ(post_status(peer.url("/mcp"), json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), 400);
  auto notified = mcp_send_notification(connection, "notifications/initialized", std::nullopt, 30s);
  EXPECT_TRUE(notified) << notified.error();

  EXPECT_TRUE(lists_echo(connection));
  EXPECT_EQ(echo(connection, "hi"), "Echo: hi");

  // The eight calls share one connection at the same time, and each has its own message, so a
  // reply handed to the wrong caller would show. Each thread writes its own element and the vector
  // does not grow, so no lock is needed; the joins come before the results are read.
  std::vector<std::string> replies(8);
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < replies.size(); ++i)
    calls.emplace_back([&, i] { replies[i] = echo(connection, "m" + std::to_string(i)); });
  for (auto& call : calls) call.join();
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], "Echo: m" + std::to_string(i));
}

TEST(McpHttpPeer, LegacySse) {
  testing::McpHttpPeer peer("sse");
  ASSERT_TRUE(peer.ready());
  // The limit bounds the connect, never the stream.
  McpConnection connection = connect_to(json{{"type", "sse"}, {"url", peer.url("/sse")}, {"timeout", 1000}});
  auto& state = *std::get<std::shared_ptr<McpSseState>>(connection.state);
  // The address for messages carries the session in its query. That is why the plain POST below is
  // accepted with 202, while the other transport's server refuses one with 400.
  const auto endpoint = state.endpoint->get().url;
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->starts_with(peer.url("/message?sessionId="))) << *endpoint;
  EXPECT_EQ(post_status(*endpoint, json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), 202);

  auto initialized = mcp_send_request(connection, "initialize", testing::mcp_initialize_params("velmo-test"), 30s);
  ASSERT_TRUE(initialized) << initialized.error();
  EXPECT_TRUE(mcp_send_notification(connection, "notifications/initialized", std::nullopt, 30s));
  EXPECT_TRUE(lists_echo(connection));
  EXPECT_EQ(echo(connection, "hi"), "Echo: hi");

  // Three seconds is well past the 1000 ms limit of the config. Replies of this transport arrive
  // on the stream opened at connect, so an answer to "later" shows that the stream was not cut
  // off.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(echo(connection, "later", 1000ms), "Echo: later");
  mcp_close_connection(connection);
}

}  // namespace
}  // namespace velmo

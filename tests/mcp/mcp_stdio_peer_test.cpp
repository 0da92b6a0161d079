// The stdio transport against MCP servers from the npm registry, each a child of the client.
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"

#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Goes through the whole opening handshake in protocol order: connect, the initialize request,
// then the initialized notification. Callers get a connection that is ready for tool requests.
McpConnection connect_peer(const std::string& name, const json& entry) {
  auto config = parse_mcp_server(name, entry);
  EXPECT_TRUE(config) << config.error();
  auto connection = connect_mcp_server(*config, "1.0");
  EXPECT_TRUE(connection) << connection.error();
  auto initialized = mcp_send_request(*connection, "initialize", testing::mcp_initialize_params("velmo-test"), 30s);
  EXPECT_TRUE(initialized) << initialized.error();
  EXPECT_TRUE(mcp_send_notification(*connection, "notifications/initialized", std::nullopt, 30s));
  // The connection sits inside the result, so it is moved out explicitly; returning the
  // dereferenced result alone would copy it.
  return std::move(*connection);
}

// The text of a tool call's first content block.
std::string call_text(const McpConnection& connection, const std::string& tool, const json& arguments) {
  auto result = mcp_send_request(connection, "tools/call", json{{"name", tool}, {"arguments", arguments}}, 30s);
  EXPECT_TRUE(result) << tool << ": " << result.error();
  // After a failed call the empty text lets the caller's comparison fail too, instead of reading a
  // result that is not there.
  if (!result) return {};
  return result->at("content").at(0).at("text").get<std::string>();
}

TEST(McpStdioPeer, EverythingServer) {
  const auto program = testing::mcp_peer_program("server-everything");
  ::testing::internal::CaptureStderr();
  // No PATH of its own: node is found on the login shell's.
  McpConnection connection = connect_peer("everything", json{{"command", "node"}, {"args", {program.string(), "stdio"}}});

  auto tools = mcp_send_request(connection, "tools/list", std::nullopt, 30s);
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> names;
  for (const json& tool : tools->at("tools")) names.push_back(tool.at("name"));
  // Only the presence of the tools used below is checked, so the server may offer others in any
  // order.
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());
  EXPECT_EQ(call_text(connection, "echo", {{"message", "hi"}}), "Echo: hi");
  EXPECT_EQ(call_text(connection, "get-sum", {{"a", 2}, {"b", 3}}), "The sum of 2 and 3 is 5.");
  mcp_close_connection(connection);
  // The server's own standard error comes out on ours, prefixed with the name given in the
  // configuration. The capture therefore has to start before the child does.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("MCP everything: Starting default (STDIO) server...\n"),
            std::string::npos);

  // The configured environment as given, PATH included.
  McpConnection with_env = connect_peer(
      "everything", json{{"command", "node"},
                         {"args", {program.string(), "stdio"}},
                         {"env", {{"FOO_VELMO", "bar"}, {"PATH", "/usr/bin:/bin"}}}});
  // The tool returns its environment as JSON inside the text block, so that text is parsed once
  // more. A variable that is absent reads as "" and fails the comparison.
  const json env = json::parse(call_text(with_env, "get-env", json::object()));
  EXPECT_EQ(env.value("FOO_VELMO", ""), "bar");
  EXPECT_EQ(env.value("PATH", ""), "/usr/bin:/bin");
  mcp_close_connection(with_env);
}

TEST(McpStdioPeer, FilesystemServerListsAFolder) {
  // Declared before the connection, so the folder is deleted only after the connection is gone.
  testing::TempDir dir;
  testing::write_file(dir / "a.txt", "a");
  std::filesystem::create_directory(dir / "sub");
  const auto program = testing::mcp_peer_program("server-filesystem");
  McpConnection connection =
      connect_peer("files", json{{"command", "node"}, {"args", {program.string(), dir.path().string()}}});
  // The path asked for is the same folder that was passed to the server as its argument.
  const std::string listing = call_text(connection, "list_directory", {{"path", dir.path().string()}});
  // Each entry is searched for separately, so the order of the listing does not matter.
  EXPECT_NE(listing.find("[FILE] a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[DIR] sub"), std::string::npos) << listing;
  mcp_close_connection(connection);
}

}  // namespace
}  // namespace velmo

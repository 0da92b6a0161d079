// A turn's MCP tools and calls over the manager.
#include "mcp/mcp_turn.hpp"

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_jsonrpc.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_sources.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace velmo {

using nlohmann::json;

namespace {

// A missing key and a value of another type both give none, so callers handle one case and the get
// below never throws on a type mismatch.
std::optional<std::string> text_at(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A block without a nested "resource" is read as the resource itself. Text wins over the address:
// {"resource": {"text": "hi", "uri": "u"}} gives "hi", and without the text it gives "u".
std::string resource_piece(const json& block) {
  const auto inner = block.find("resource");
  const json& resource = inner == block.end() ? block : *inner;
  if (!resource.is_object()) return "[ресурс]";
  if (auto text = text_at(resource, "text")) return *text;
  return text_at(resource, "uri").value_or("[ресурс]");
}

// The piece of one content block; none for a block of another kind.
std::optional<std::string> content_piece(const json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto type = text_at(block, "type");
  if (!type) return std::nullopt;
  // A text block whose text is missing still counts as an empty piece, which is enough to keep
  // structuredContent out of the result.
  if (*type == "text") return text_at(block, "text").value_or("");
  if (*type == "image") return "[картинка]";
  if (*type == "audio") return "[аудио]";
  if (*type == "resource") return resource_piece(block);
  if (*type == "resource_link") return text_at(block, "uri").value_or("[ресурс]");
  return std::nullopt;
}

// An absent type compares unequal to "image", so it ends here as well. The data is passed on as it
// came, with no check that it decodes.
std::optional<McpPicture> image_block(const json& block) {
  if (!block.is_object() || text_at(block, "type") != "image") return std::nullopt;
  auto data = text_at(block, "data");
  auto mime = text_at(block, "mimeType");
  if (!data || !mime) return std::nullopt;
  return McpPicture{std::move(*mime), std::move(*data)};
}

// dump throws when a string in the value is not valid UTF-8; the result is then an empty text
// instead of an exception leaving the call.
std::string indented_json(const json& value) {
  try {
    return value.dump(2);
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace

McpToolResult mcp_tool_result(const json& result) {
  McpToolResult out;
  if (!result.is_object()) return out;
  if (const auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) out.is_error = flag->get<bool>();
  std::vector<std::string> pieces;
  if (const auto content = result.find("content"); content != result.end() && content->is_array())
    for (const json& block : *content) {
      if (auto piece = content_piece(block)) pieces.push_back(std::move(*piece));
      // Tried until one block succeeds: an image lacking its data or media type leaves the place
      // open for a later one, though it still adds "[картинка]" to the text.
      if (!out.picture) out.picture = image_block(block);
    }
  // Used only when no block gave a piece. With an empty content array, {"n": 1} becomes three
  // lines, the middle one indented by two spaces.
  if (pieces.empty())
    if (const auto structured = result.find("structuredContent"); structured != result.end())
      pieces.push_back(indented_json(*structured));
  // Line feeds go between pieces only, and an empty piece keeps its line: "a", "" and "b" give
  // "a", a blank line and "b".
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += pieces[i];
  }
  return out;
}

std::vector<McpTool> mcp_turn_tools(McpManager& manager, const Result<McpServerMap>& loaded, std::stop_token stop) {
  static const McpServerMap kNoServers;
  if (!loaded) fmt::print(stderr, "MCP: {}\n", loaded.error());
  const McpServerMap& servers = loaded ? *loaded : kNoServers;
  mcp_sync_servers(manager, servers);

  // Every connect is started before the first is waited for, so a slow server uses up the shared
  // time without delaying the start of the others.
  std::vector<rt::Task<std::vector<McpTool>>> connects;
  for (const auto& [name, config] : servers) {
    if (config.disabled) continue;
    connects.push_back(mcp_connect_task(manager, mcp_ensure_server(manager, config)));
  }
  // One point in time serves all the joins below: were the wait 10 seconds and the first join took
  // 4, the second would have 6 left.
  const auto deadline = std::chrono::steady_clock::now() + manager.timings.turn_tools_wait;

  std::vector<McpTool> tools;
  for (auto& connect : connects) {
    auto outcome = connect.join(stop, rt::time_left(deadline));
    if (!outcome) {
      if (outcome.status() == rt::RecvStatus::cancelled) break;
      continue;  // still connecting: it goes on without this turn
    }
    // The connect's own error is dropped here; the turn just lacks that server's tools.
    if (!outcome->ok()) continue;
    auto& listed = outcome->value();
    std::ranges::move(listed, std::back_inserter(tools));
  }
  return tools;
}

Result<McpToolResult> mcp_call_tool(McpManager& manager, const Result<McpServerMap>& loaded, const std::string& server,
                                    const std::string& tool, const json& arguments, std::stop_token stop) {
  if (!loaded) return fail(loaded.error());
  mcp_sync_servers(manager, *loaded);
  const auto config = loaded->find(server);
  if (config == loaded->end()) return fail(fmt::format("MCP-сервер «{}» не найден", server));
  if (config->second.disabled) return fail(fmt::format("MCP-сервер «{}» выключен", server));

  std::shared_ptr<McpServer> live = mcp_ensure_server(manager, config->second);
  // Held until the return, so it spans both the connect and the request.
  McpCallGuard under_way(manager, live);
  McpConnected connected = TRY(mcp_connect_server(*live, manager.version, stop));
  const bool listed = std::ranges::any_of(
      connected.tools, [&](const McpTool& offered) { return offered.server == server && offered.name == tool; });
  // An empty tool list refuses nothing: the call is then sent, and the server itself decides about
  // the name.
  if (!connected.tools.empty() && !listed)
    return fail(fmt::format("на MCP-сервере «{}» нет инструмента «{}»", server, tool));

  auto reply = mcp_send_request(connected.connection, "tools/call", json{{"arguments", arguments}, {"name", tool}},
                                live->config.timeout, stop);
  // A stopped call leaves the connection as it is, for the next call.
  if (!reply && stop.stop_requested()) return fail(std::string(kMcpCancelled));
  if (!reply) {
    // The error is handed over before the next line moves it out, so the two must stay in this
    // order.
    mcp_disconnect_server(*live, reply.error());
    return fail(std::move(reply).error());
  }
  return mcp_tool_result(*reply);
}

std::vector<McpTool> mcp_turn_tools(McpManager& manager, const std::optional<std::filesystem::path>& folder,
                                    std::stop_token stop) {
  // The loaded set is a temporary that lives until the full call returns, so the reference the
  // other form takes stays valid throughout.
  return mcp_turn_tools(manager, load_mcp_servers(manager.home, folder), std::move(stop));
}

Result<McpToolResult> mcp_call_tool(McpManager& manager, const std::optional<std::filesystem::path>& folder,
                                    const std::string& server, const std::string& tool, const json& arguments,
                                    std::stop_token stop) {
  return mcp_call_tool(manager, load_mcp_servers(manager.home, folder), server, tool, arguments, std::move(stop));
}

}  // namespace velmo

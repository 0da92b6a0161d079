// What an agent turn uses of the MCP servers: the tools to offer the model, listed once per turn
// with one shared deadline, and one tool call. Both load the server set afresh, so an edit of a
// configuration file counts from the next turn or call.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo {

struct McpManager;
struct McpServerConfig;
struct McpTool;
using McpServerMap = std::map<std::string, McpServerConfig>;

// A picture of a tools/call result as the server sent it: its media type and base64 data.
struct McpPicture {
  std::string mime;
  std::string data;
};

// A tools/call result as text for the model, the server's own error flag, and the first picture
// among its content blocks, which the agent view shows.
struct McpToolResult {
  std::string text;
  bool is_error = false;
  std::optional<McpPicture> picture = std::nullopt;
};

// The server set of the folder's work (load_mcp_servers) and, with it, the forms below.
std::vector<McpTool> mcp_turn_tools(McpManager& manager, const std::optional<std::filesystem::path>& folder,
                                    std::stop_token stop = {});
[[nodiscard]] Result<McpToolResult> mcp_call_tool(McpManager& manager,
                                                  const std::optional<std::filesystem::path>& folder,
                                                  const std::string& server, const std::string& tool,
                                                  const nlohmann::json& arguments, std::stop_token stop = {});

// The tools of the enabled servers of the set, servers in name order and each server's tools in
// its own order. Never fails: a set that did not load ("MCP: {}" on standard error) counts as
// empty, and a server that fails or is still connecting at the deadline (`turn_tools_wait` after
// the last connect started) is left out while its connect goes on. A stop ends the wait early
// with what came so far.
std::vector<McpTool> mcp_turn_tools(McpManager& manager, const Result<McpServerMap>& loaded,
                                    std::stop_token stop = {});

// One tool call on a server of the set: the load's error, "MCP-сервер «{}» не найден", "MCP-сервер
// «{}» выключен", the connect's error, "на MCP-сервере «{}» нет инструмента «{}»" (nothing sent),
// or the request's error, after which the server is disconnected with it. A stop ends the call's
// waits at once with "cancelled" and leaves the connection open.
[[nodiscard]] Result<McpToolResult> mcp_call_tool(McpManager& manager, const Result<McpServerMap>& loaded,
                                                  const std::string& server, const std::string& tool,
                                                  const nlohmann::json& arguments, std::stop_token stop = {});

// The text of a tools/call result: one line per content block (text as it is, "[картинка]",
// "[аудио]", a resource's text or address, "[ресурс]"), else its structuredContent indented; and
// the first image block whose data and media type are texts.
McpToolResult mcp_tool_result(const nlohmann::json& result);

}  // namespace velmo

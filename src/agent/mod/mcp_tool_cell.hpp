// The MCP tools a top-level turn offers the model: listed once, at the turn's first request, and
// kept for the turn's later requests and calls under the names the model sees.
#pragma once

#include "mcp/mcp_tool.hpp"
#include "runtime/once_cell.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

namespace tools {
struct ToolOutput;
}

struct McpManager;
struct TurnContext;

// One offered tool and the name it is offered under.
struct OfferedMcpTool {
  std::string name;
  McpTool tool;
};

struct McpToolCell {
  explicit McpToolCell(std::shared_ptr<McpManager> live) : manager(std::move(live)) {}

  std::shared_ptr<McpManager> manager;
  // Filled once per turn; a second filler waits for the first.
  rt::OnceCell<std::vector<OfferedMcpTool>> tools;
};

// "mcp__{server}__{tool}" of the sanitised names; past 64 bytes its first 50 bytes, "_" and the
// first 12 hexadecimal digits of its SHA-256.
std::string mcp_exposed_name(std::string_view server, std::string_view tool);

// Fills the turn's cell when it is still empty: the servers of the turn's project connect at once,
// and those that answer within the deadline give their tools. A stop ends the wait with what came.
const std::vector<OfferedMcpTool>& fill_mcp_tool_cell(const TurnContext& context, std::stop_token stop);

// The tool offered under `name` in this turn; none when the cell is empty or lacks it.
const OfferedMcpTool* find_offered_mcp_tool(const McpToolCell& cell, std::string_view name);

// Runs the call of the tool offered under `name` on its server, the configuration loaded afresh:
// the server's text (cut in the middle past 60000 characters) and error flag, meta {"server",
// "tool"}; every failure past the name's lookup is "MCP-сервер «{}»: {}". A stop ends the call's
// waits at once ("cancelled").
tools::ToolOutput mcp_tool_call(const TurnContext& context, std::string_view name, const nlohmann::json& input,
                                std::stop_token stop);

}  // namespace velmo

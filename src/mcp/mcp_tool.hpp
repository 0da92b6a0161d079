// One tool of an MCP server as its tool list describes it; the agent offers it to the model under
// the name "mcp__{server}__{tool}".
#pragma once

#include <cstddef>
#include <string>

#include "common/json_value.hpp"

namespace velmo {

// What one server may offer, far above what a real server lists: past either bound its tool list
// is refused (the connect fails naming the bound), so that a broken or hostile server cannot fill
// every model request of every turn.
inline constexpr std::size_t kMcpMaxServerTools = 500;
// A tool's name, description and input schema (as compact JSON text) together, in bytes.
inline constexpr std::size_t kMcpMaxToolDefinitionBytes = std::size_t{256} * 1024;

struct McpTool {
  std::string server{};       // the server's name in the MCP settings
  std::string name{};         // the tool's own name on that server
  std::string description{};  // empty when the server gives none
  JsonValue input_schema{};   // the tool's "inputSchema"
  bool read_only = false;     // the server's readOnlyHint annotation
};

}  // namespace velmo

// One tool of an MCP server as its tool list describes it; the agent offers it to the model under
// the name "mcp__{server}__{tool}".
#pragma once

#include <string>

#include "common/json_value.hpp"

namespace velmo {

struct McpTool {
  std::string server{};       // the server's name in the MCP settings
  std::string name{};         // the tool's own name on that server
  std::string description{};  // empty when the server gives none
  JsonValue input_schema{};   // the tool's "inputSchema"
  bool read_only = false;     // the server's readOnlyHint annotation
};

}  // namespace velmo

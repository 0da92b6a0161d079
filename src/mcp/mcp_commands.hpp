// The interface commands of the MCP servers: the list with states and tools, a project's servers
// and its trust, and the changes of the user's servers.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList mcp_commands();

}  // namespace velmo

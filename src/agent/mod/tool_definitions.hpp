// The tools that the agent runs itself, as the model sees them: names, English descriptions and
// input schemas; and the choice among a turn's tools for one request.
#pragma once

#include <span>
#include <vector>

#include "agent/mod/permission_mode.hpp"
#include "llm/conversation.hpp"

namespace velmo {

// The fourteen built-in tools in the order the model sees them, built afresh at every call: the
// caller owns the list and may change it (the turn's list writes the user's subagents into Agent).
std::vector<ToolDef> builtin_tool_definitions();

// The Computer tool, offered only to a top-level turn that may control the screen.
ToolDef computer_tool_definition();

// Copies of the turn's tools offered in one request, in their order: ExitPlanMode only in plan
// mode, and no WebFetch for the service's models, which fetch pages with their own server tool.
// Every other tool passes unchanged.
std::vector<ToolDef> tools_for_request(std::span<const ToolDef> tools, PermissionMode mode, bool provider_is_service);

}  // namespace velmo

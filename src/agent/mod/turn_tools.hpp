// The tools a turn offers the model, assembled once before its first request: the built-in
// tools with the user's own subagents in Agent, the Skill tool, and a subagent's narrowing.
#pragma once

#include <span>
#include <stop_token>
#include <vector>

#include "extensions/skills.hpp"
#include "llm/conversation.hpp"

namespace velmo {

struct TurnContext;

// The turn's tool list. Each request then offers `tools_for_request` of it. With an MCP cell it
// waits for the MCP servers (a stop ends that wait with the tools that came).
std::vector<ToolDef> turn_tool_list(const TurnContext& context, std::stop_token stop = {});

// Loads a skill by name; its description lists the skills, one "- name: description" line each.
ToolDef skill_tool(std::span<const SkillInfo> skills);

}  // namespace velmo

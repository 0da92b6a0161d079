#include "agent/mod/turn_tools.hpp"

#include "agent/mod/tool_definitions.hpp"
#include "agent/mod/turn_context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {
namespace {

// The user's subagents join Explore and general-purpose: a line each in Agent's description, and
// their names in the subagent_type enum, in the order the extension folders gave them.
void add_user_subagents(std::vector<ToolDef>& tools, std::span<const SubagentDef> subagents) {
  auto agent = std::ranges::find(tools, "Agent", &ToolDef::name);
  if (agent == tools.end()) return;
  agent->description += "\nYour own subagents (pass the name as subagent_type):\n";
  nlohmann::json names = nlohmann::json::array({"Explore", "general-purpose"});
  for (const SubagentDef& subagent : subagents) {
    agent->description += fmt::format("- {}: {}\n", subagent.name, subagent.description);
    names.push_back(subagent.name);
  }
  agent->input_schema["properties"]["subagent_type"]["enum"] = std::move(names);
}

// A subagent sees only the tools its definition allows, in the list's order.
void keep_allowed_tools(std::vector<ToolDef>& tools, std::span<const std::string> allowed) {
  std::erase_if(tools, [&](const ToolDef& tool) { return std::ranges::find(allowed, tool.name) == allowed.end(); });
}

}  // namespace

ToolDef skill_tool(std::span<const SkillInfo> skills) {
  std::string description =
      "Load a skill — a folder of instructions for a particular kind of task — and follow them. Call it as soon as "
      "the task matches a skill's description, before doing the work yourself. Available skills:\n";
  for (const SkillInfo& skill : skills) description += fmt::format("- {}: {}\n", skill.name, skill.description);
  nlohmann::json schema = {
      {"type", "object"},
      {"properties", {{"skill", {{"type", "string"}, {"description", "Skill name"}}}}},
      {"required", nlohmann::json::array({"skill"})},
  };
  return {"Skill", std::move(description), std::move(schema)};
}

std::vector<ToolDef> turn_tool_list(const TurnContext& context) {
  std::vector<ToolDef> tools = builtin_tool_definitions();
  if (!context.subagents.empty()) add_user_subagents(tools, context.subagents);
  if (!context.skills.empty()) tools.push_back(skill_tool(context.skills));
  if (context.allowed_tools) keep_allowed_tools(tools, *context.allowed_tools);
  // The MCP servers' tools and then the Computer tool are appended here, after the narrowing:
  // a subagent's context carries neither MCP servers nor a computer session.
  return tools;
}

}  // namespace velmo

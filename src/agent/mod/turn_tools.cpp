#include "agent/mod/turn_tools.hpp"

#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/tool_definitions.hpp"
#include "agent/mod/turn_context.hpp"

#include "common/utf8.hpp"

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

constexpr std::size_t kMcpDescriptionChars = 2000;

// The schema a model is offered: an object with a "type", whatever the server gave.
nlohmann::json offered_mcp_schema(const nlohmann::json& schema) {
  if (!schema.is_object()) return {{"type", "object"}};
  nlohmann::json offered = schema;
  if (!offered.contains("type")) offered["type"] = "object";
  return offered;
}

// One tool per offered MCP tool, in the cell's order; a name that is taken already is left out.
void add_mcp_tools(std::vector<ToolDef>& tools, const std::vector<OfferedMcpTool>& offered) {
  for (const OfferedMcpTool& mcp : offered) {
    if (std::ranges::find(tools, mcp.name, &ToolDef::name) != tools.end()) continue;
    std::string description = fmt::format("[MCP-сервер «{}»] {}", mcp.tool.server, mcp.tool.description);
    tools.push_back({mcp.name, std::string(utf8_first_chars(description, kMcpDescriptionChars)),
                     offered_mcp_schema(*mcp.tool.input_schema)});
  }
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

std::vector<ToolDef> turn_tool_list(const TurnContext& context, std::stop_token stop) {
  std::vector<ToolDef> tools = builtin_tool_definitions();
  if (!context.subagents.empty()) add_user_subagents(tools, context.subagents);
  if (!context.skills.empty()) tools.push_back(skill_tool(context.skills));
  if (context.allowed_tools) keep_allowed_tools(tools, *context.allowed_tools);
  // The MCP servers' tools and then the Computer tool come after the narrowing: a subagent's
  // context carries neither MCP servers nor a computer session.
  if (context.mcp) add_mcp_tools(tools, fill_mcp_tool_cell(context, std::move(stop)));
  if (context.computer && !context.allowed_tools) tools.push_back(computer_tool_definition());
  return tools;
}

}  // namespace velmo

// The turn's tool list: the user's subagents in Agent, the Skill tool, a subagent's narrowing.
#include "agent/mod/turn_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/mod/tool_definitions.hpp"
#include "agent/mod/turn_context.hpp"

namespace velmo {
namespace {

using json = nlohmann::json;

std::vector<std::string> turn_tool_names(const std::vector<ToolDef>& tools) {
  std::vector<std::string> names;
  for (const ToolDef& tool : tools) names.push_back(tool.name);
  return names;
}

const std::vector<SkillInfo> kTwoSkills = {{"pdf", "Заполняет PDF-формы", "/skills/pdf"},
                                           {"release", "Готовит выпуск: версия, заметки", "/skills/release"}};

TEST(TurnToolList, WithoutExtensionsIsTheBuiltInList) {
  EXPECT_EQ(turn_tool_list(TurnContext{}), builtin_tool_definitions());
}

TEST(TurnToolList, UserSubagentsExtendAgentsDescriptionAndEnum) {
  TurnContext context;
  context.subagents = {{"reviewer", "Reviews a diff for bugs", std::nullopt, "Ты рецензент."},
                       {"tester", "Runs the tests: unit and e2e", std::vector<std::string>{"Bash"}, "Ты тестировщик."}};
  const std::vector<ToolDef> tools = turn_tool_list(context);
  std::vector<ToolDef> builtin = builtin_tool_definitions();
  ASSERT_EQ(turn_tool_names(tools), turn_tool_names(builtin));

  const ToolDef& agent = tools.back();
  EXPECT_EQ(agent.description, builtin.back().description +
                                   "\nYour own subagents (pass the name as subagent_type):\n"
                                   "- reviewer: Reviews a diff for bugs\n"
                                   "- tester: Runs the tests: unit and e2e\n");
  EXPECT_EQ(agent.input_schema["properties"]["subagent_type"]["enum"],
            json({"Explore", "general-purpose", "reviewer", "tester"}));
  // Nothing else changes: not Agent's other members, not the other tools.
  builtin.back().description = agent.description;
  builtin.back().input_schema["properties"]["subagent_type"]["enum"] = {"Explore", "general-purpose", "reviewer",
                                                                        "tester"};
  EXPECT_EQ(tools, builtin);
}

TEST(TurnToolList, SkillsAddTheSkillToolWithALineEach) {
  TurnContext context;
  context.skills = kTwoSkills;
  const std::vector<ToolDef> tools = turn_tool_list(context);
  ASSERT_EQ(tools.size(), 15u);
  const ToolDef& skill = tools.back();
  EXPECT_EQ(skill.name, "Skill");
  EXPECT_EQ(skill.description,
            "Load a skill — a folder of instructions for a particular kind of task — and follow them. Call it as soon "
            "as the task matches a skill's description, before doing the work yourself. Available skills:\n"
            "- pdf: Заполняет PDF-формы\n"
            "- release: Готовит выпуск: версия, заметки\n");
  EXPECT_EQ(skill.input_schema, json::parse(R"({"type": "object", "properties": {"skill": {"type": "string",
      "description": "Skill name"}}, "required": ["skill"]})"));
}

// A subagent's allowed tools narrow the list after Skill is added; the list's order holds.
TEST(TurnToolList, AllowedToolsKeepOnlyTheirToolsInTheListsOrder) {
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {{"Grep", "Agent", "Read", "NoSuchTool"}, {"Read", "Grep", "Agent"}},
      {{"Skill", "Read"}, {"Read", "Skill"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TurnContext context;
    context.skills = kTwoSkills;
    context.allowed_tools = c.allowed;
    EXPECT_EQ(turn_tool_names(turn_tool_list(context)), c.offered) << ::testing::PrintToString(c.allowed);
  }
}

}  // namespace
}  // namespace velmo

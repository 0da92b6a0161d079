// The turn's tool list: the user's subagents in Agent, the Skill tool, a subagent's narrowing.
#include "agent/mod/turn_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/mod/computer_tool.hpp"
#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/subagent.hpp"
#include "agent/mod/tool_definitions.hpp"
#include "agent/mod/turn_context.hpp"
#include "storage/sha256.hpp"
#include "mcp/mcp_manager.hpp"
#include "support/fake_mcp_servers.hpp"

namespace velmo {
namespace {

using json = nlohmann::json;

std::vector<std::string> turn_tool_names(const std::vector<ToolDef>& tools) {
  std::vector<std::string> names;
  for (const ToolDef& tool : tools) names.push_back(tool.name);
  return names;
}

// The second description has a colon and a comma in it, so the expected text shows that a
// description goes into the list as it stands, unquoted.
const std::vector<SkillInfo> kTwoSkills = {{"pdf", "Заполняет PDF-формы", "user", "/skills/pdf/SKILL.md"},
                                           {"release", "Готовит выпуск: версия, заметки", "user", "/skills/release/SKILL.md"}};

TEST(TurnToolList, WithoutExtensionsIsTheBuiltInList) {
  EXPECT_EQ(turn_tool_list(TurnContext{}), builtin_tool_definitions());
}

TEST(TurnToolList, UserSubagentsExtendAgentsDescriptionAndEnum) {
  TurnContext context;
  // One subagent leaves its third member empty and the other names Bash there. Neither that
  // member, the prompt nor the path shows up in Agent's text.
  context.subagents = {{"reviewer", "Reviews a diff for bugs", {}, "Ты рецензент.", "user", "/a/reviewer.md"},
                       {"tester", "Runs the tests: unit and e2e", std::vector<std::string>{"Bash"}, "Ты тестировщик.", "user", "/a/tester.md"}};
  const std::vector<ToolDef> tools = turn_tool_list(context);
  std::vector<ToolDef> builtin = builtin_tool_definitions();
  // Equal names in equal order make back() the same tool, Agent, in both lists, which the lines
  // below rely on.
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
  // The two parts checked above are now copied into the built-in list, so this one comparison
  // covers the rest: the order, the other tools and Agent's remaining schema.
  EXPECT_EQ(tools, builtin);
}

TEST(TurnToolList, SkillsAddTheSkillToolWithALineEach) {
  TurnContext context;
  context.skills = kTwoSkills;
  const std::vector<ToolDef> tools = turn_tool_list(context);
  // The built-in tools plus Skill. A new built-in tool changes this number, while the Computer and
  // MCP tests take theirs from builtin_tool_definitions().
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
  // In the first case the order asked for is Grep, Agent, Read, but the list's own order wins, and
  // the unknown name is dropped without an error. In the last, an empty list offers nothing,
  // unlike an allowed_tools left unset, which offers everything.
  const Case cases[] = {
      {{"Grep", "Agent", "Read", "NoSuchTool"}, {"Read", "Grep", "Agent"}},
      {{"Skill", "Read"}, {"Read", "Skill"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TurnContext context;
    // Skills are set in every case, so the first one also shows Skill being dropped when it is not
    // named.
    context.skills = kTwoSkills;
    context.allowed_tools = c.allowed;
    EXPECT_EQ(turn_tool_names(turn_tool_list(context)), c.offered) << ::testing::PrintToString(c.allowed);
  }
}

// The Computer tool comes last, for a turn that may control the screen, and never for a
// subagent, not even one whose list names it.
TEST(TurnToolList, ComputerOnlyForATopLevelTurnWithComputerUse) {
  TurnContext context;
  // A state made from nullptr will do, because the list needs only to find context.computer set.
  context.computer = std::make_shared<ComputerUseState>(nullptr);
  const std::vector<ToolDef> tools = turn_tool_list(context);
  ASSERT_EQ(tools.size(), builtin_tool_definitions().size() + 1);
  EXPECT_EQ(tools.back(), computer_tool_definition());
  EXPECT_EQ(tools.back().name, "Computer");
  // The fragment starts at the end of one sentence and runs into the next, so it fixes how they
  // join as well as the wording for Linux.
  EXPECT_NE(tools.back().description.find(
                " cursor_position. The computer runs Linux (X11): shortcuts use ctrl (ctrl+c, ctrl+v, alt+tab); cmd "
                "is pressed as ctrl. Prefer shortcuts, "),
            std::string::npos)
      << tools.back().description;
  EXPECT_EQ(tools.back().input_schema["required"], json({"action"}));
  EXPECT_EQ(tools.back().input_schema["properties"]["action"]["enum"].size(), 13u);

  // The copy keeps computer set and names Computer too, so its absence here comes from
  // allowed_tools being set at all.
  TurnContext narrowed = context;
  narrowed.allowed_tools = std::vector<std::string>{"Read", "Computer"};
  EXPECT_EQ(turn_tool_names(turn_tool_list(narrowed)), std::vector<std::string>{"Read"});
  // A subagent is kept from the screen twice over: its context carries no computer state, and its
  // tools are narrowed.
  const TurnContext subagent = subagent_context(context, "задача", "система", {"Read", "Computer"});
  EXPECT_FALSE(subagent.computer);
  EXPECT_EQ(turn_tool_names(turn_tool_list(subagent)), std::vector<std::string>{"Read"});
}

// The MCP servers of the user's file, each a scripted server: their tools come after the built-in
// ones under names the model accepts, with descriptions and schemas it can take.
TEST(TurnToolList, McpToolsUnderTheirExposedNames) {
  // Declared before the context, so it is destroyed after the manager that uses its folder.
  velmo::testing::FakeMcpServers fakes;
  const std::string long_tool(60, 't');
  const std::string long_name = "mcp__my_server__" + long_tool;
  // The dot in the first name becomes an underscore, so the first two tools end up with one
  // exposed name. The third has a name and a description that are too long and a schema that is
  // not an object.
  const json tools = json::array({
      {{"name", "read.file"}, {"description", "Reads"}, {"inputSchema", {{"properties", json::object()}}}},
      {{"name", "read_file"}, {"description", "the same exposed name"}},
      {{"name", long_tool}, {"description", std::string(2100, 'd')}, {"inputSchema", "not an object"}},
  });
  json servers = {{"my server", fakes.entry("my server", {{"tools", tools}})},
                  {"off", fakes.entry("off", {{"tools", {{{"name", "x"}}}}})}};
  // The entry is otherwise complete, so only this flag can keep its tool out of the list.
  servers["off"]["disabled"] = true;
  velmo::testing::write_file(fakes.dir() / "mcp.json", json{{"mcpServers", servers}}.dump());

  TurnContext context;
  context.mcp = std::make_shared<McpToolCell>(std::make_shared<McpManager>(fakes.dir(), "1.0"));
  const std::vector<ToolDef> offered = turn_tool_list(context);
  const std::vector<ToolDef> builtin = builtin_tool_definitions();
  // Three tools are scripted but two are offered: the second read_file repeats a name already
  // taken. The size must hold before std::equal and the indexing below.
  ASSERT_EQ(offered.size(), builtin.size() + 2);
  EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), offered.begin()));

  const ToolDef& read = offered[builtin.size()];
  // The server's name keeps its space in the description and loses it in the tool's name. The
  // schema came without a type and gains "object".
  EXPECT_EQ(read, (ToolDef{"mcp__my_server__read_file", "[MCP-сервер «my server»] Reads",
                           {{"properties", json::object()}, {"type", "object"}}}));
  const ToolDef& cut = offered[builtin.size() + 1];
  // The full name has 16 + 60 = 76 characters and the cut one 50 + 1 + 12 = 63. The hash is taken
  // over the full name, so long names with the same first 50 characters still differ.
  EXPECT_EQ(cut.name, long_name.substr(0, 50) + "_" + sha256_hex(long_name).substr(0, 12));
  // The limit of 2000 counts characters, not bytes: the prefix is 25 characters but 33 bytes in
  // UTF-8, which leaves room for 1975 of the 2100 letters.
  EXPECT_EQ(cut.description, "[MCP-сервер «my server»] " + std::string(2000 - 25, 'd'));
  EXPECT_EQ(cut.input_schema, json({{"type", "object"}}));

  // The cell keeps all three, the first of a name being the one the model can call.
  const OfferedMcpTool* found = find_offered_mcp_tool(*context.mcp, "mcp__my_server__read_file");
  ASSERT_NE(found, nullptr);
  // The exposed name leads back to the server's own spelling, dot included.
  EXPECT_EQ(found->tool.name, "read.file");
  EXPECT_EQ(find_offered_mcp_tool(*context.mcp, "mcp__off__x"), nullptr);
  EXPECT_EQ(fakes.pid("off"), -1) << "a disabled server is not started";

  // A second list in the same turn reads the cell.
  EXPECT_EQ(turn_tool_list(context), offered);
  EXPECT_EQ(fakes.count("my server", "tools/list"), 1u);
}

}  // namespace
}  // namespace velmo

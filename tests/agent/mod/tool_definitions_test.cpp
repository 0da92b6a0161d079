// The built-in tools as the model sees them, the choice among them per request, and the golden
// request bodies that carry them (tests/llm/bodies, checked against the providers' types by
// request_body_types_test).
#include "agent/mod/tool_definitions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/grep_tool.hpp"
#include "llm/message_builders.hpp"
#include "llm/request_body.hpp"
#include "llm/server_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

using json = nlohmann::json;

// Compared as a whole vector, so a tool added, dropped, renamed or moved in the built-in list
// fails the first test until this list follows.
const std::vector<std::string> kBuiltinToolOrder = {
    "Bash", "TaskOutput", "TaskStop",        "Read",     "Glob",    "Grep",         "Write",
    "Edit", "TodoWrite",  "AskUserQuestion", "WebFetch", "Browser", "ExitPlanMode", "Agent"};

std::vector<std::string> names_of(const std::vector<ToolDef>& tools) {
  std::vector<std::string> names;
  for (const ToolDef& tool : tools) names.push_back(tool.name);
  return names;
}

// The result refers into the caller's vector, so that vector must outlive it; passing a temporary
// list would leave a dangling reference. An unknown name throws, which fails the test at once
// instead of going on with a wrong tool.
const ToolDef& builtin_named(const std::vector<ToolDef>& tools, std::string_view name) {
  for (const ToolDef& tool : tools)
    if (tool.name == name) return tool;
  throw std::runtime_error("no tool " + std::string(name));
}

// Two lists are built, one is edited in three places, and then the other is compared with it and
// with a third list built after the edits.
TEST(BuiltinToolDefinitions, EveryCallGivesAnEqualListOfItsOwn) {
  std::vector<ToolDef> first = builtin_tool_definitions();
  const std::vector<ToolDef> second = builtin_tool_definitions();
  EXPECT_EQ(names_of(first), kBuiltinToolOrder);
  EXPECT_EQ(first, second);

  // By kBuiltinToolOrder the last tool is Agent and the first is Bash, so these edits reach a
  // description, a nested enum and a required array. The nested ones would show up in the other
  // list if the JSON were shared between calls.
  first.back().description += "\n- mine: x\n";
  first.back().input_schema["properties"]["subagent_type"]["enum"].push_back("mine");
  first.front().input_schema["required"].clear();
  EXPECT_NE(first, second);
  // The third list is built after the edits, so a change that leaked into state kept between calls
  // would show up here even though the second list was taken earlier.
  EXPECT_EQ(second, builtin_tool_definitions());
}

// Each schema object: the properties it declares and the ones it requires, nested items included.
TEST(BuiltinToolDefinitions, DeclareAndRequireExactlyTheirInputs) {
  struct Case {
    const char* tool;
    const char* at;  // a JSON pointer into the input schema
    // A set, because the order in which properties are declared doesn't matter; a missing or extra
    // name still fails.
    std::set<std::string> properties;
    // A JSON array compares element by element, so unlike the properties the order counts: for
    // Write, file_path must come before content.
    json required;
  };
  const Case cases[] = {
      {"Bash", "", {"command", "description", "timeout", "run_in_background"}, {"command"}},
      {"TaskOutput", "", {"task_id", "wait_seconds"}, {"task_id"}},
      {"TaskStop", "", {"task_id"}, {"task_id"}},
      {"Read", "", {"file_path", "offset", "limit"}, {"file_path"}},
      {"Glob", "", {"pattern", "path"}, {"pattern"}},
      {"Grep",
       "",
       {"pattern", "path", "glob", "type", "output_mode", "case_insensitive", "context", "before_context",
        "after_context", "head_limit", "multiline"},
       {"pattern"}},
      {"Write", "", {"file_path", "content"}, {"file_path", "content"}},
      {"Edit",
       "",
       {"file_path", "old_string", "new_string", "replace_all", "cells"},
       {"file_path", "old_string", "new_string"}},
      {"TodoWrite", "", {"todos"}, {"todos"}},
      {"TodoWrite", "/properties/todos/items", {"content", "status", "activeForm"}, {"content", "status"}},
      {"AskUserQuestion", "", {"questions"}, {"questions"}},
      {"AskUserQuestion",
       "/properties/questions/items",
       {"question", "header", "options", "multiSelect"},
       {"question", "options"}},
      {"AskUserQuestion", "/properties/questions/items/properties/options/items", {"label", "description"}, {"label"}},
      {"WebFetch", "", {"url"}, {"url"}},
      {"Browser", "", {"action", "url", "index", "text", "submit", "script"}, {"action"}},
      {"ExitPlanMode", "", {"plan"}, {"plan"}},
      {"Agent", "", {"description", "prompt", "subagent_type"}, {"description", "prompt"}},
  };
  const std::vector<ToolDef> tools = builtin_tool_definitions();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.at));
    const json& schema = builtin_named(tools, c.tool).input_schema.at(json::json_pointer(c.at));
    EXPECT_EQ(schema.at("type"), "object");
    std::set<std::string> properties;
    for (const auto& [name, _] : schema.at("properties").items()) properties.insert(name);
    EXPECT_EQ(properties, c.properties);
    EXPECT_EQ(schema.at("required"), c.required);
  }
}

// Defaults and limits live in the descriptions only: a schema uses just these keywords, every
// object declares its properties and required names, and only Edit's cells allow more members.
void expect_plain_schema(const json& schema, const std::string& at) {
  static const std::set<std::string> keywords = {"type", "properties", "required", "items", "enum", "description"};
  static const std::set<std::string> types = {"string", "number", "integer", "boolean", "array", "object"};
  SCOPED_TRACE(at);
  // The fatal checks come first because operator[] on a const JSON object must not be given a
  // missing key. ASSERT_ leaves only this call, so the caller goes on with the sibling properties.
  ASSERT_TRUE(schema.is_object());
  ASSERT_TRUE(schema.contains("type"));
  EXPECT_TRUE(types.contains(schema["type"].get<std::string>()));
  for (const auto& [key, value] : schema.items()) {
    // Handled before the keyword check, as this key is deliberately absent from the set; elsewhere
    // than in Edit's cells, or with a value other than true, it fails.
    if (key == "additionalProperties") {
      EXPECT_EQ(at, "Edit/properties/cells");
      EXPECT_EQ(value, true);
      continue;
    }
    EXPECT_TRUE(keywords.contains(key)) << key;
  }
  if (schema.contains("enum")) {
    EXPECT_EQ(schema["type"], "string");
    for (const json& value : schema["enum"]) EXPECT_TRUE(value.is_string());
  }
  if (schema["type"] == "array") expect_plain_schema(schema.at("items"), at + "/items");
  // Scalars and arrays end here, and so does an open object, which needn't list properties or
  // required names.
  if (schema["type"] != "object" || schema.contains("additionalProperties")) return;
  ASSERT_TRUE(schema.contains("properties") && schema.contains("required"));
  // A required name that isn't declared would ask the model for an input the schema never
  // describes.
  for (const json& name : schema["required"]) EXPECT_TRUE(schema["properties"].contains(name)) << name;
  for (const auto& [name, property] : schema["properties"].items())
    expect_plain_schema(property, at + "/properties/" + name);
}

TEST(BuiltinToolDefinitions, SchemasUseOnlyTheirFewKeywords) {
  for (const ToolDef& tool : builtin_tool_definitions()) {
    EXPECT_FALSE(tool.description.empty()) << tool.name;
    // The path starts with the bare tool name, which the comparison with Edit/properties/cells
    // relies on.
    expect_plain_schema(tool.input_schema, tool.name);
  }
}

TEST(BuiltinToolDefinitions, AgentOffersTheTwoBuiltInSubagentsAndGrepNamesItsSyntax) {
  const std::vector<ToolDef> tools = builtin_tool_definitions();
  const json& agent = builtin_named(tools, "Agent").input_schema;
  // Array equality also fixes the order of the two names.
  EXPECT_EQ(agent["properties"]["subagent_type"]["enum"], json({"Explore", "general-purpose"}));
  EXPECT_EQ(agent["required"], json({"description", "prompt"}));

  // The engine name is taken from the grep tool's own constant, so the description has to name the
  // same engine as that constant.
  const std::string& grep = builtin_named(tools, "Grep").description;
  EXPECT_TRUE(grep.starts_with(
      fmt::format("Search file contents with a regular expression ({} regex syntax) in a ", tools::grep_engine_name)))
      << grep;
  EXPECT_TRUE(grep.ends_with("or a file extension (tsx, vue); several — comma-separated.")) << grep;
}

// ExitPlanMode only in plan mode, WebFetch only when the service does not fetch pages itself;
// tools the turn appended pass unchanged, and the order stays.
TEST(ToolsForRequest, LeavesOutExitPlanModeOutsidePlanAndWebFetchForTheService) {
  struct Case {
    PermissionMode mode;
    bool service;
    bool exit_plan_mode;
    bool web_fetch;
  };
  // The two filters are independent: ExitPlanMode follows the mode alone and WebFetch the service
  // flag alone. The row with plan and the service both set covers them together.
  const Case cases[] = {
      {PermissionMode::default_mode, false, false, true}, {PermissionMode::accept_edits, false, false, true},
      {PermissionMode::bypass, false, false, true},       {PermissionMode::guarded, false, false, true},
      {PermissionMode::plan, false, true, true},          {PermissionMode::plan, true, true, false},
      {PermissionMode::default_mode, true, false, false},
  };
  std::vector<ToolDef> turn_tools = builtin_tool_definitions();
  // Neither name is a built-in one, so both tools must survive in every case, still at the end.
  turn_tools.push_back({"Skill", "Load a skill", json{{"type", "object"}}});
  turn_tools.push_back({"mcp__files__read", "[MCP-сервер «files»] Reads", json{{"type", "object"}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} service={}", wire_name(c.mode), c.service));
    // Filtering the same list in order gives the expected result: of 16 tools, default mode keeps
    // 15 without the service and 14 with it, while plan mode keeps 16 and 15.
    std::vector<ToolDef> expected;
    for (const ToolDef& tool : turn_tools) {
      if (tool.name == "ExitPlanMode" && !c.exit_plan_mode) continue;
      if (tool.name == "WebFetch" && !c.web_fetch) continue;
      expected.push_back(tool);
    }
    EXPECT_EQ(tools_for_request(turn_tools, c.mode, c.service), expected);
  }
}

// The agent's request with all fourteen tools in both formats; the Anthropic one also carries the
// service's two server tools, so that their shape is checked against the provider's types too.
TEST(ToolDefinitionBodies, MatchTheGoldenBodiesByteForByte) {
  LlmConversation conversation;
  conversation.system = "Ты агент в папке проекта.";
  conversation.messages = {testing::user({block::Text{"Где объявлен main?"}})};
  for (const bool anthropic : {true, false}) {
    // Built anew for each format, so the server tools set for Anthropic don't carry over into the
    // OpenAI body.
    ChatOptions options;
    options.tools = builtin_tool_definitions();
    if (anthropic) options.serverTools = service_server_tools(true);
    options.reasoning = true;
    const std::string file = anthropic ? "anthropic_agent_tools.json" : "openai_agent_tools.json";
    SCOPED_TRACE(file);
    const std::string body = build_request_body(conversation, anthropic, "model-1", options).dump();
    const std::filesystem::path path = testing::source_dir() / "tests/llm/bodies" / file;
    // Stops the test before a missing file is read, with its path in the message.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // The body is dumped on a single line and the golden file ends with one newline, which is
    // added here. Any change to a tool's description or schema therefore needs both golden files
    // updated.
    EXPECT_EQ(testing::read_file(path), body + "\n");
  }
}

}  // namespace
}  // namespace velmo

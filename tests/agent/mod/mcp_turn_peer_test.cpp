// A whole turn on the program's own start with the MCP server from the npm registry as a peer
// (server-everything, a child of the program): its tools offered to the model, called (a picture
// it returns kept for the reply), and judged by their read-only hint in guarded mode.
#include "localchats/local_chats.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/mcp_peers.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mcp_turn_peer_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::FakeProvider;
using velmo::testing::StartedProgram;

// Drives one agent turn from start to end: a scripted model reply asks for five tool calls, the
// program handles them with a real MCP server configured, and a second scripted reply closes the
// turn. The server entry, the provider and the chat are all stored before agent_start. The turn is
// then checked from three sides: the page's agent events, the body of the first model request and
// the tool results saved in the chat.
constexpr auto kHang = std::chrono::seconds(60);

// Streams the scripted reply in the OpenAI form, which has to match the format the provider is
// saved with below.
velmo::testing::Answer openai_reply(velmo::testing::ScriptedReply reply) {
  return velmo::testing::Answer{.pieces = velmo::testing::openai_stream(reply)};
}

TEST(McpTurnPeer, OffersCallsAndJudgesTheServersTools) {
  StartedProgram program;
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  // The key "everything" is the server's name and becomes the middle part of each tool name, as in
  // mcp__everything__echo.
  const json servers = {{"mcpServers", {{"everything", velmo::testing::everything_entry()}}}};
  // Written while the program is already running, so the turn must pick up the server without a
  // restart.
  velmo::testing::write_file(program.data_dir() / "mcp.json", servers.dump());

  // The first reply asks for the tools, the second answers once their results are sent back. The
  // name in t5 has a trailing underscore and matches no tool of the server.
  FakeProvider provider({openai_reply({.calls = {{"t1", "mcp__everything__echo", {{"message", "hi"}}},
                                                 {"t2", "mcp__everything__get-tiny-image", json::object()},
                                                 {"t3", "mcp__everything__get-resource-links", {{"count", 2}}},
                                                 {"t4", "mcp__everything__toggle-simulated-logging", json::object()},
                                                 {"t5", "mcp__everything__echo_", json::object()}}}),
                         openai_reply({.text = "Готово."})});
  program.ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "openai"}, {"baseUrl", provider.base()}}},
                               {"apiKey", "sk-test"}});
  LocalChat chat;
  chat.meta.id = "c1";
  chat.meta.title = "Чат";
  chat.meta.providerId = "p";
  chat.meta.model = "model-1";
  chat.meta.mode = "guarded";
  LocalMessage question;
  question.id = "u1";
  question.role = "user";
  question.content = "Позови инструменты";
  question.status = "done";
  chat.messages = {question};
  ASSERT_TRUE(save_local_chat(program.app().state<LocalChats>(), chat));
  program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"}});

  auto page = *program.backend().page("main");
  // Waits until an event of the type has come and returns the latest one, as the loop does not
  // stop at the first match. On a timeout the expectation fails and the result is null.
  auto event_of = [&](const std::string& type) {
    json found;
    auto seen = [&](const std::vector<json>&) {
      for (const json& event : page.events("agent"))
        if (event.value("type", "") == type) found = event;
      return !found.is_null();
    };
    EXPECT_TRUE(page.wait_until(seen, kHang)) << "no " << type;
    return found;
  };

  // Only the tool that may change something is asked about, with the server's words.
  const json ask = event_of("ask");
  EXPECT_EQ(ask["request"]["tool"], "mcp__everything__toggle-simulated-logging");
  EXPECT_EQ(ask["request"]["why"], "внешний инструмент может что-то менять");
  EXPECT_EQ(ask["request"]["rule"], "mcp__everything__toggle-simulated-logging");
  EXPECT_EQ(ask["request"]["allows"], "инструмент «toggle-simulated-logging» сервера «everything»");
  EXPECT_EQ(ask["request"]["mcp"],
            json({{"server", "everything"},
                  {"tool", "toggle-simulated-logging"},
                  {"description", "Toggles simulated, random-leveled logging on or off."}}));
  // The question is answered under the tool call's own id, t4. A refusal does not fail the turn,
  // which still ends as done.
  program.ok("agent_reply", {{"chatId", "c1"}, {"id", "t4"}, {"reply", {{"decision", "deny"}}}});
  EXPECT_EQ(event_of("end")["status"], "done");

  // The first request offered the server's tools with their descriptions.
  const json first = provider.body(0);
  // Stays null if the tool was not offered, and the expectations below then fail.
  json echo;
  for (const json& tool : first.at("tools"))
    if (tool["function"]["name"] == "mcp__everything__echo") echo = tool["function"];
  EXPECT_EQ(echo["description"], "[MCP-сервер «everything»] Echoes back the input string");
  EXPECT_EQ(echo["parameters"]["properties"]["message"]["type"], "string");

  auto stored = get_local_chat(program.app().state<LocalChats>(), "c1");
  ASSERT_TRUE(stored) << stored.error();
  std::vector<json> results;
  // The last message is the agent's reply. Its results are read in call order, so index 0 is t1
  // and index 4 is t5; the refused and the unknown call get a result too.
  for (const json& block : stored->messages.back().blocks)
    if (block["type"] == "tool_result") results.push_back(block);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["content"], "Echo: hi");
  EXPECT_EQ(results[0]["meta"], json({{"server", "everything"}, {"tool", "echo"}}));
  EXPECT_FALSE(results[0].contains("is_error"));
  // The picture leaves a placeholder in the text, between the server's two text parts.
  EXPECT_EQ(results[1]["content"], "Here's the image you requested:\n[картинка]\nThe image above is the MCP logo.");
  // The server's picture is kept with the chat's attachments, for the reply to show.
  const json& picture = results[1]["image"];
  EXPECT_EQ(picture.value("mime", ""), "image/jpeg") << results[1].dump();
  EXPECT_EQ(picture.value("name", ""), "mcp.jpg");
  EXPECT_TRUE(fs::is_regular_file(picture.value("path", ""))) << picture.dump();
  EXPECT_EQ(results[2]["content"],
            "Here are 2 resource links to resources available in this server:\n"
            "demo://resource/dynamic/blob/1\ndemo://resource/dynamic/text/2");
  // A refused call is stored as an error, with a denied mark in its meta to tell it from other
  // errors.
  EXPECT_EQ(results[3]["is_error"], true);
  EXPECT_EQ(results[3]["meta"]["denied"], true);
  EXPECT_EQ(results[4]["content"],
            "Нет инструмента «mcp__everything__echo_» — внешние инструменты этого ответа перечислены в списке "
            "инструментов.");
}

}  // namespace
}  // namespace mcp_turn_peer_test

// The MCP commands and turns on the program's own start with the MCP server from the npm registry
// (server-everything over stdio, a child of the program): a user's server saved, listed and
// connected, and a project's server that one chat's turn removes while another chat's call runs.
#include "localchats/local_chats.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_stdio.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/mcp_peers.hpp"
#include "support/process_group.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mcp_commands_peer_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::StartedProgram;

// Passed as the limit of every long wait below. The slow tool is asked to take 3 seconds, so
// running out of this time means something is stuck, not slow.
constexpr auto kHang = 60s;

class McpCommandsPeer : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a program
  // that did not start.
  void SetUp() override {
    velmo::testing::StartOptions options;
    // Ten minutes is far beyond the 60-second waits, which keeps this fallback from falling due in
    // the middle of an ordinary run.
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }

  json ok(const std::string& command, json args) { return m_program->ok(command, std::move(args)); }
  McpManager& manager() const { return m_program->app().state<McpManager>(); }

  // The pid of the live server's child (its process group); -1 when it has none.
  pid_t child_of(const std::string& name) const {
    // The shared pointer is copied out under the map's lock, which ends with the block. The copy
    // keeps the server alive if a turn erases its entry meanwhile, and the map is not held during
    // the steps below.
    std::shared_ptr<McpServer> server;
    {
      auto servers = manager().servers.lock();
      if (auto found = servers->find(name); found != servers->end()) server = found->second;
    }
    if (!server) return -1;
    // Kept in a local because the pointer from get_if below points into it.
    const auto transport = server->transport();
    if (!transport) return -1;
    // get_if gives null when the transport holds another alternative, so a server that is not on
    // stdio also reads as -1.
    auto* stdio = std::get_if<std::shared_ptr<McpStdioState>>(&transport->state);
    if (!stdio) return -1;
    // Held until the return, so the child that is tested is the one whose pid is read.
    auto held = (*stdio)->child_lock.lock({});
    return (*stdio)->child ? velmo::testing::process_group_of((*stdio)->child->pid()) : -1;
  }

  // A server missing from the manager counts as 0 calls, so waiting for a value above 0 covers
  // both "not there yet" and "there but idle".
  int calls_on(const std::string& name) const {
    std::shared_ptr<McpServer> server;
    {
      auto servers = manager().servers.lock();
      if (auto found = servers->find(name); found != servers->end()) server = found->second;
    }
    if (!server) return 0;
    return server->calls_under_way();
  }

  // Stores a chat with a single user message. The agent_start command later names the chat by
  // `id`, and `question` is the text by which the fake provider tells the chats apart.
  void save_chat(const std::string& id, const fs::path& cwd, const std::string& question) {
    LocalChat chat;
    chat.meta.id = id;
    chat.meta.title = "Чат";
    chat.meta.providerId = "p";
    chat.meta.model = "model-1";
    chat.meta.cwd = cwd.string();
    chat.meta.mode = "bypass";
    LocalMessage message;
    message.id = "u1";
    message.role = "user";
    message.content = question;
    message.status = "done";
    chat.messages = {message};
    ASSERT_TRUE(save_local_chat(m_program->app().state<LocalChats>(), chat));
  }

  // Waits for the "end" event of one chat. On a timeout the result stays null, and indexing null
  // with "status" gives null again, so the caller's comparison fails instead of throwing.
  json end_of(const std::string& chat_id) const {
    json found;
    auto page = *m_program->backend().page("main");
    EXPECT_TRUE(page.wait_until(
        [&](const std::vector<json>&) {
          // Both chats' turns report under the same "agent" name, so the chat id must be compared
          // as well as the type.
          for (const json& event : page.events("agent"))
            if (event["type"] == "end" && event["chatId"] == chat_id) found = event;
          return !found.is_null();
        },
        kHang))
        << "no end of " << chat_id;
    return found;
  }

  std::unique_ptr<StartedProgram> m_program;
};

TEST_F(McpCommandsPeer, AUserServerIsSavedListedAndConnected) {
  // Kept to compare with the "config" of the listed row: the entry must come back just as it was
  // saved.
  const json entry = velmo::testing::everything_entry();
  EXPECT_EQ(ok("mcp_save", {{"config", {{"mcpServers", {{"everything", entry}}}}}}), nullptr);
  const fs::path file = m_program->data_dir() / "mcp.json";
  // The mask leaves only the permission bits, which must be exactly 0600: nothing for the group or
  // for others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The first list answers "disconnected" without waiting for the server. Only more lists follow,
  // and the row still reaches "connected", so listing is enough to set the connect going.
  EXPECT_EQ(ok("mcp_list", json::object()),
            json::array({{{"name", "everything"},
                          {"kind", "stdio"},
                          {"enabled", true},
                          {"state", "disconnected"},
                          {"error", nullptr},
                          {"toolCount", 0},
                          {"tools", json::array()},
                          {"source", "user"},
                          {"trusted", true},
                          {"changed", false},
                          {"config", entry}}}));
  // Declared outside the lambda so that a timeout prints the last row seen.
  json row;
  ASSERT_TRUE(StartedProgram::eventually(
      [&] {
        row = ok("mcp_list", json::object()).at(0);
        return row["state"] == "connected";
      },
      kHang))
      << row;
  const auto& tools = row["tools"];
  // Only one tool is looked for by name, and the count is compared with the list's own length, so
  // the test does not depend on how many tools the server offers.
  EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << row;
  EXPECT_EQ(row["toolCount"], tools.size());
}

// Chat A's turn in /a calls a 3-second tool of its project's server; meanwhile chat B's turn in
// /b, whose load lacks that server, takes it out of the manager. A's call still gets its answer,
// and the server ends after it.
TEST_F(McpCommandsPeer, AnotherFoldersTurnDoesNotCutARunningCall) {
  velmo::testing::TempDir folders;
  const fs::path a = folders / "a";
  const fs::path b = folders / "b";
  // Folder b stays empty: with no MCP file in it, B's turn has no "everything" to load.
  fs::create_directories(b);
  velmo::testing::write_file(a / ".mcp.json",
                             json{{"mcpServers", {{"everything", velmo::testing::everything_entry()}}}}.dump());
  // Trust is given with the fingerprint of what was just shown, and before A's turn, which needs
  // the project's server.
  const json shown = ok("mcp_project", {{"cwd", a.string()}});
  EXPECT_EQ(ok("mcp_trust", {{"cwd", a.string()}, {"trust", true}, {"fingerprint", shown["fingerprint"]}}), nullptr);

  auto reply = [](velmo::testing::ScriptedReply scripted) {
    return velmo::testing::Answer{.pieces = velmo::testing::openai_stream(scripted)};
  };
  // One handler serves both chats and keeps no state; the request's body decides. A's first
  // request holds its question and no tool message, so it gets the tool call. A's second carries
  // the tool's result and gets text, as does B's only request. The searches rely on a body with
  // unescaped UTF-8 and no space after the colon.
  velmo::testing::FakeProvider provider([&](const httplib::Request& request, std::size_t) {
    const bool chat_a = request.body.find("Вопрос A") != std::string::npos;
    const bool answered = request.body.find("\"role\":\"tool\"") != std::string::npos;
    if (chat_a && !answered)
      return reply({.calls = {{"t1", "mcp__everything__trigger-long-running-operation",
                               {{"duration", 3}, {"steps", 1}}}}});
    return reply({.text = "Готово."});
  });
  // The id "p" is the one that the saved chats and both agent_start calls name.
  ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "openai"}, {"baseUrl", provider.base()}}},
                       {"apiKey", "sk-test"}});
  save_chat("A", a, "Вопрос A");
  save_chat("B", b, "Вопрос B");

  ok("agent_start", {{"chatId", "A"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"}});
  auto page = *m_program->backend().page("main");
  ASSERT_TRUE(page.wait_until(
      [&](const std::vector<json>&) {
        for (const json& event : page.events("agent"))
          if (event["type"] == "running" && event["chatId"] == "A") return true;
        return false;
      },
      kHang));
  pid_t child = -1;
  // The pid must be taken now: once B's turn has removed the server, child_of gives -1, and only
  // this saved number can show that the process ended.
  ASSERT_TRUE(StartedProgram::eventually([&] { return (child = child_of("everything")) > 0; }, kHang));
  // B may start only when the call is running; otherwise the server could be removed before A had
  // called it, and the test would show nothing.
  ASSERT_TRUE(StartedProgram::eventually([&] { return calls_on("everything") > 0; }, kHang)) << "A's call under way";

  ok("agent_start", {{"chatId", "B"}, {"msgId", "b1"}, {"providerId", "p"}, {"model", "model-1"}});
  EXPECT_EQ(end_of("B")["status"], "done");
  EXPECT_EQ(child_of("everything"), -1) << "out of the manager once B's turn loaded its servers";

  EXPECT_EQ(end_of("A")["status"], "done");
  auto stored = get_local_chat(m_program->app().state<LocalChats>(), "A");
  ASSERT_TRUE(stored) << stored.error();
  std::string result;
  // With no tool_result block the string stays empty and the comparison below fails.
  for (const json& block : stored->messages.back().blocks)
    if (block["type"] == "tool_result") result = block["content"];
  // The text repeats the arguments sent, 3 seconds and 1 step, so the tool ran to its end and its
  // answer reached the stored chat.
  EXPECT_EQ(result, "Long running operation completed. Duration: 3 seconds, Steps: 1.");
  EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang)) << "the server ends after the call";
}

}  // namespace
}  // namespace mcp_commands_peer_test

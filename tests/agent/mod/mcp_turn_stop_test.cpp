// A stop during an MCP tool call, on the program's own start, with a stdio server and a streamable
// HTTP server that never answer the call: the turn ends without waiting for the server, the server
// is told that the request is cancelled, and the next call on the same connection works.
#include "localchats/local_chats.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_mcp_servers.hpp"
#include "support/fake_provider.hpp"
#include "support/http_server.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace mcp_turn_stop_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::FakeProvider;
using velmo::testing::StartedProgram;

constexpr auto kHang = std::chrono::seconds(60);

const json kTools = json::array({{{"name", "wait"}}, {{"name", "echo"}}});

velmo::testing::Answer openai_reply(velmo::testing::ScriptedReply reply) {
  return velmo::testing::Answer{.pieces = velmo::testing::openai_stream(reply)};
}

// A streamable HTTP server whose "wait" tool answers only once the client cancelled it (a late
// answer) and whose other tools answer "ok". It counts the methods it received.
class HttpPeer {
 public:
  HttpPeer()
      : m_server([this](httplib::Server& server) {
          server.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
          });
        }) {}
  ~HttpPeer() {
    std::lock_guard lock(m_mutex);
    m_ending = true;
    m_changed.notify_all();
  }

  json entry() const { return {{"type", "http"}, {"url", m_server.url("/mcp")}, {"timeout", 3600000}}; }
  std::size_t count(const std::string& method) {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count(m_methods, method));
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    const json message = json::parse(request.body, nullptr, false);
    const std::string method = message.value("method", "");
    {
      std::lock_guard lock(m_mutex);
      m_methods.push_back(method);
      if (method == "notifications/cancelled") m_cancelled.push_back(message["params"]["requestId"]);
      m_changed.notify_all();
    }
    if (!message.contains("id")) {
      response.status = 202;
      return;
    }
    json reply = {{"id", message["id"]}, {"jsonrpc", "2.0"}};
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", kTools}};
    } else {
      std::string text = "ok";
      if (message["params"]["name"] == "wait") {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kHang, [&] { return m_ending || std::ranges::count(m_cancelled, message["id"]) > 0; });
        text = "late";
      }
      reply["result"] = {{"content", {{{"type", "text"}, {"text", text}}}}};
    }
    response.set_content(reply.dump(), "application/json");
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_methods;
  std::vector<json> m_cancelled;
  bool m_ending = false;
  velmo::testing::FakeHttpServer m_server;  // last: its handlers end before the rest goes
};

struct Case {
  const char* name;
  std::function<json()> entry;
  std::function<std::size_t(const std::string&)> count;  // of the methods the server received
};

void save_chat(StartedProgram& program, const std::string& id) {
  LocalChat chat;
  chat.meta.id = id;
  chat.meta.title = "Чат";
  chat.meta.providerId = "p";
  chat.meta.model = "model-1";
  chat.meta.mode = "bypass";
  LocalMessage question;
  question.id = "u-" + id;
  question.role = "user";
  question.content = "Позови инструмент";
  question.status = "done";
  chat.messages = {question};
  ASSERT_TRUE(save_local_chat(program.app().state<LocalChats>(), chat));
}

void stop_a_call_then_call_again(const Case& c) {
  SCOPED_TRACE(c.name);
  StartedProgram program;
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  velmo::testing::write_file(program.data_dir() / "mcp.json", json{{"mcpServers", {{"x", c.entry()}}}}.dump());
  FakeProvider provider({openai_reply({.calls = {{"t1", "mcp__x__wait", json::object()}}}),
                         openai_reply({.calls = {{"t2", "mcp__x__echo", json::object()}}}),
                         openai_reply({.text = "Готово."})});
  program.ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "openai"}, {"baseUrl", provider.base()}}},
                               {"apiKey", "sk-test"}});
  save_chat(program, "c1");
  save_chat(program, "c2");

  auto page = *program.backend().page("main");
  auto end_of = [&](const std::string& chat) {
    json found;
    auto seen = [&](const std::vector<json>&) {
      for (const json& event : page.events("agent"))
        if (event.value("type", "") == "end" && event.value("chatId", "") == chat) found = event;
      return !found.is_null();
    };
    EXPECT_TRUE(page.wait_until(seen, kHang)) << "no end of " << chat;
    return found;
  };

  program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"}});
  ASSERT_TRUE(StartedProgram::eventually([&] { return c.count("tools/call") == 1; }, kHang)) << "the call never came";
  program.ok("agent_stop", {{"chatId", "c1"}});
  EXPECT_EQ(end_of("c1")["status"], "stopped");
  EXPECT_TRUE(StartedProgram::eventually([&] { return c.count("notifications/cancelled") == 1; }, kHang))
      << "the server was not told";

  program.ok("agent_start", {{"chatId", "c2"}, {"msgId", "a2"}, {"providerId", "p"}, {"model", "model-1"}});
  EXPECT_EQ(end_of("c2")["status"], "done");
  auto stored = get_local_chat(program.app().state<LocalChats>(), "c2");
  ASSERT_TRUE(stored) << stored.error();
  std::vector<json> results;
  for (const json& block : stored->messages.back().blocks)
    if (block["type"] == "tool_result") results.push_back(block);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"], "ok");
  EXPECT_EQ(c.count("initialize"), 1u) << "the stop cost the connection";
}

TEST(McpTurnStop, AStopEndsTheCallAndKeepsTheConnection) {
  velmo::testing::FakeMcpServers fakes;
  HttpPeer http;
  const Case cases[] = {
      {"stdio",
       [&] { return fakes.entry("x", {{"tools", kTools}, {"calls", {{"wait", {{"silent", true}}}}}}, 3600000); },
       [&](const std::string& method) { return fakes.count("x", method); }},
      {"streamable HTTP", [&] { return http.entry(); }, [&](const std::string& method) { return http.count(method); }},
  };
  for (const Case& c : cases) stop_a_call_then_call_again(c);
}

}  // namespace
}  // namespace mcp_turn_stop_test

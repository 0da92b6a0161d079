// A command's output from the shell to the page in whole turns against a scripted model: the
// events come paced, the last piece before the call's result; the reply keeps the output's tail,
// which the stored result holds after the command ends and after a stop, and which the page,
// putting the events together, ends up with too.
#include "agent/mod/turn_start.hpp"

#include "agent/tools/output_tail.hpp"
#include "localchats/local_chats.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace output_flow_test {
namespace {

using namespace velmo;
using nlohmann::json;
using velmo::testing::Answer;
using velmo::testing::FakeProvider;
using velmo::testing::ScriptedReply;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;

constexpr auto kHang = std::chrono::seconds(60);

Answer said(ScriptedReply reply) { return Answer{.pieces = velmo::testing::anthropic_stream(reply)}; }

// What `seq 1 n` prints.
std::string seq(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

class OutputFlow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  // Chat "c1" with one question, in the project folder; its turn started in bypass mode.
  void start_turn(const FakeProvider& provider) {
    m_program.ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "anthropic"},
                                                 {"baseUrl", provider.base()}}},
                                   {"apiKey", "sk-test-key-1"}});
    LocalChat chat;
    chat.meta.id = "c1";
    chat.meta.title = "Чат";
    chat.meta.providerId = "p";
    chat.meta.model = "model-1";
    chat.meta.cwd = m_project.path().string();
    LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "Запусти";
    question.status = "done";
    chat.messages = {question};
    ASSERT_TRUE(save_local_chat(m_program.app().state<LocalChats>(), chat));
    m_program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"},
                                 {"options", {{"mode", "bypass"}}}});
  }

  std::vector<json> events() const { return m_program.backend().page("main")->events("agent"); }

  bool wait_for(const std::function<bool(const std::vector<json>&)>& ready) const {
    desktop::headless::HeadlessPage page = *m_program.backend().page("main");
    return page.wait_until([&](const std::vector<json>&) { return ready(events()); }, kHang);
  }

  // The call's output as the page puts its events together, the tail it keeps.
  static tools::OutputTail page_output(const std::vector<json>& events, const std::string& id) {
    tools::OutputTail tail;
    for (const json& event : events)
      if (event["type"] == "output" && event["id"] == id)
        tail.append(event["text"].get<std::string>(), event.value("skipped", std::uint64_t{0}));
    return tail;
  }

  // Where the call's result was announced, and whether every piece of its output came before.
  static std::pair<std::ptrdiff_t, bool> result_after_output(const std::vector<json>& events, const std::string& id) {
    std::ptrdiff_t result = -1;
    bool after = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const json& event = events[i];
      if (event["type"] == "block" && event["block"].value("tool_use_id", "") == id && result < 0)
        result = static_cast<std::ptrdiff_t>(i);
      if (event["type"] == "output" && event["id"] == id && result >= 0) after = true;
    }
    return {result, result >= 0 && !after};
  }

  json stored_result(const std::string& id) {
    Result<LocalChat> chat = get_local_chat(m_program.app().state<LocalChats>(), "c1");
    EXPECT_TRUE(chat) << chat.error();
    if (!chat) return nullptr;
    for (const LocalMessage& message : chat->messages)
      for (const json& block : message.blocks)
        if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return block;
    return nullptr;
  }

  StartedProgram m_program;
  TempDir m_project;
};

// A command that prints about 600 KB and ends: the result keeps the last 200000 bytes and the count
// of the rest, the page's events put together give the same, and all of them come before the
// result. The model reads the result as before: the output cut in its middle.
TEST_F(OutputFlow, AFinishedCommandKeepsTheTailOfItsOutput) {
  FakeProvider provider({said({.calls = {{"b1", "Bash", {{"command", "seq 1 100000"}}}}}), said({.text = "Готово."})});
  start_turn(provider);
  ASSERT_TRUE(wait_for([](const std::vector<json>& events) {
    return std::ranges::any_of(events, [](const json& e) { return e["type"] == "end"; });
  }));

  const std::string all = seq(100000);
  const json result = stored_result("b1");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["meta"]["output"], all.substr(all.size() - tools::kOutputTailBytes));
  EXPECT_EQ(result["meta"]["outputSkipped"], all.size() - tools::kOutputTailBytes);
  const tools::OutputTail page = page_output(events(), "b1");
  EXPECT_EQ(page.text(), result["meta"]["output"].get<std::string>());
  EXPECT_EQ(page.skipped(), all.size() - tools::kOutputTailBytes);
  EXPECT_TRUE(result_after_output(events(), "b1").second);

  const json sent = provider.body(1)["messages"].back()["content"][0];
  EXPECT_EQ(sent["type"], "tool_result");
  const std::string text = sent["content"].is_string() ? sent["content"].get<std::string>() : sent["content"].dump();
  EXPECT_TRUE(text.starts_with("1\n2\n3\n")) << text.substr(0, 100);
}

// A stop while the command prints: what it printed stays, as the result of the call marked
// stopped, after the last piece of output and before the end; the reply keeps it for a reload
// while the command runs, and the model later reads the words for a call left without a result.
TEST_F(OutputFlow, AStoppedCommandKeepsWhatItPrinted) {
  FakeProvider provider({said({.calls = {{"b1", "Bash", {{"command", "seq 1 100000; echo ready; sleep 100"}}}}})});
  start_turn(provider);
  const std::string all = seq(100000) + "ready\n";
  ASSERT_TRUE(wait_for([](const std::vector<json>& events) {
    return page_output(events, "b1").text().ends_with("ready\n");
  }));
  const json running = m_program.ok("agent_runs")[0]["state"];
  EXPECT_EQ(running["outputs"]["b1"], all.substr(all.size() - tools::kOutputTailBytes));
  EXPECT_EQ(running["skipped"]["b1"], all.size() - tools::kOutputTailBytes);

  m_program.ok("agent_stop", {{"chatId", "c1"}});
  ASSERT_TRUE(wait_for([](const std::vector<json>& events) {
    return std::ranges::any_of(events, [](const json& e) { return e["type"] == "end"; });
  }));
  const std::vector<json> heard = events();
  const auto [result_at, in_order] = result_after_output(heard, "b1");
  EXPECT_TRUE(in_order);
  EXPECT_EQ(heard[result_at]["block"]["meta"]["stopped"], true);
  EXPECT_EQ(heard.back()["type"], "end");
  EXPECT_EQ(heard.back()["status"], "stopped");

  const json result = stored_result("b1");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["content"], "Не выполнено: ответ остановили раньше.");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["meta"]["stopped"], true);
  EXPECT_EQ(result["meta"]["output"], all.substr(all.size() - tools::kOutputTailBytes));
  EXPECT_EQ(result["meta"]["outputSkipped"], all.size() - tools::kOutputTailBytes);
}

}  // namespace
}  // namespace output_flow_test

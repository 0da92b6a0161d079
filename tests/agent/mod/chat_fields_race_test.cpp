// The page's changes of a chat's fields against a turn's last save of its reply, on the program's
// own start: whatever the order in which they reach the store, the reply stays whole and every
// field keeps the last value the page gave it.
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"

#include "localchats/local_chats.hpp"
#include "startup/startup_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace velmo {
namespace chat_fields_race_test {
namespace {

using nlohmann::json;
using testing::StartedProgram;
using testing::StartOptions;

class ChatFieldsRace : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions options;
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }

  Agent& agent() const { return m_program->app().state<Agent>(); }
  json ok(const std::string& command, json payload) const { return m_program->ok(command, std::move(payload)); }

  // A chat with the user's question, as the page stores it before the turn starts, and the turn
  // registered with its host.
  std::pair<std::shared_ptr<AgentRun>, std::unique_ptr<UiTurnHost>> begin(const std::string& chat_id) {
    json question = {{"id", "u1"}, {"role", "user"}, {"content", "поправь файл"}, {"status", "done"}};
    ok("local_chat_save", {{"chat", {{"id", chat_id}, {"mode", "default"}, {"messages", {question}}}}});
    auto run =
        std::make_shared<AgentRun>(chat_id, "m1", "model-1", PermissionMode::default_mode, agent().next_run_number());
    EXPECT_TRUE(agent().try_start(chat_id, run));
    return {run, std::make_unique<UiTurnHost>(m_program->app(), run, std::nullopt)};
  }

  std::unique_ptr<StartedProgram> m_program;
};

LiveReply final_reply() {
  LiveReply reply;
  reply.blocks = {{{"type", "text"}, {"text", "Поправлю."}},
                  {{"type", "tool_use"}, {"id", "e1"}, {"name", "Edit"}, {"input", {{"file_path", "/p/a.txt"}}}},
                  {{"type", "tool_result"}, {"tool_use_id", "e1"}, {"content", "Изменён файл /p/a.txt"}},
                  {{"type", "text"}, {"text", "Готово."}}};
  reply.input = 100;
  reply.output = 20;
  return reply;
}

TEST_F(ChatFieldsRace, FieldChangesNeverTakeTheTurnsReplyAway) {
  constexpr int kRounds = 40;
  const LiveReply reply = final_reply();
  for (int round = 0; round < kRounds; ++round) {
    const std::string chat_id = "race" + std::to_string(round);
    auto [run, host] = begin(chat_id);
    LiveReply partial;
    partial.blocks = {reply.blocks[0], reply.blocks[1]};
    host->save_message(partial, "streaming", std::nullopt);

    // The page switches the mode and renames the chat, again and again, from before the turn's
    // last save until after the turn has ended. Both start while the test holds the store, so
    // that they meet there.
    std::atomic<bool> turn_ended = false;
    int changes = 0;
    std::unique_lock store(m_program->app().state<LocalChats>().mutex);
    std::thread page([&] {
      for (int after_end = 0; after_end < 2; changes++) {
        json fields = {{"mode", changes % 2 == 0 ? "acceptEdits" : "plan"},
                       {"title", "Название " + std::to_string(changes)}};
        ok("local_chat_update", {{"id", chat_id}, {"fields", fields}});
        if (turn_ended) ++after_end;
      }
    });
    std::thread turn([&] {
      EXPECT_TRUE(host->save_final_message(reply, "done", std::nullopt));
      agent().finish(chat_id, run.get());
      turn_ended = true;
    });
    std::this_thread::yield();
    store.unlock();
    page.join();
    turn.join();

    json stored = ok("local_chat_get", {{"id", chat_id}});
    ASSERT_EQ(stored["messages"].size(), 2u) << stored;
    const json& message = stored["messages"][1];
    EXPECT_EQ(message["id"], "m1");
    EXPECT_EQ(message["status"], "done") << "round " << round;
    EXPECT_EQ(message["blocks"], json(reply.blocks)) << "round " << round;
    EXPECT_EQ(message["content"], "Поправлю.\n\nГотово.");
    EXPECT_EQ(message["usage"]["output"], 20);
    EXPECT_EQ(stored["mode"], (changes - 1) % 2 == 0 ? "acceptEdits" : "plan");
    EXPECT_EQ(stored["title"], "Название " + std::to_string(changes - 1));
  }
}

TEST_F(ChatFieldsRace, WhileTheTurnRunsItsReplyIsNotThePagesToWrite) {
  auto [run, host] = begin("c1");
  host->save_message(final_reply(), "streaming", std::nullopt);
  json stale = {{"id", "m1"}, {"role", "assistant"}, {"content", ""}, {"status", "streaming"}};
  json more = {{"id", "u2"}, {"role", "user"}, {"content", "и ещё"}, {"status", "done"}};
  json answer = ok("local_chat_update", {{"id", "c1"}, {"messages", {stale, more}}});
  ASSERT_EQ(answer["messages"].size(), 3u);
  EXPECT_EQ(answer["messages"][1]["content"], "Поправлю.\n\nГотово.");
  EXPECT_EQ(answer["messages"][2]["id"], "u2");
  agent().finish("c1", run.get());
}

}  // namespace
}  // namespace chat_fields_race_test
}  // namespace velmo

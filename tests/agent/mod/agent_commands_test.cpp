// The running-turn commands and the interface's turn host on the program's own start, with a run
// that the test registers as the turn start does: stop, steer, reply, mode and the list of runs;
// the question flow with its notifications; the "agent" events; the host's stores in the chat.
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"
#include "runtime/task.hpp"

#include "startup/startup_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <future>
#include <mutex>

namespace agent_commands_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::StartedProgram;

// The upper limit for waiting on an event or a future. The waits return as soon as their condition
// holds, so the length costs time only when something fails to happen.
constexpr auto kHang = std::chrono::seconds(30);

// Each test gets a program of its own and talks to it as the page does, through commands and
// "agent" events. No turn task is spawned: the test registers an AgentRun itself and then plays
// the task's part, writing to the run's live state or calling a UiTurnHost from another thread.
// The run pointer stays with the test, so it can look at what a command did to the run.
class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo::testing::StartOptions options;
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    // A fatal failure in SetUp makes gtest skip the test body, so the helpers below are not used
    // on a program that did not start.
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }

  Agent& agent() const { return m_program->app().state<Agent>(); }
  // A run of the chat registered as the turn start registers it, before its task is spawned.
  std::shared_ptr<AgentRun> start_run(const std::string& chat_id, const std::string& message_id = "m1") {
    auto run = std::make_shared<AgentRun>(chat_id, message_id, "model-1", PermissionMode::default_mode,
                                          agent().next_run_number());
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand
    // in a function that returns one.
    EXPECT_TRUE(agent().try_start(chat_id, run));
    return run;
  }
  desktop::headless::HeadlessPage page() const { return *m_program->backend().page("main"); }
  // Gives the raw answer, which the tests need in order to compare the text of a refusal; ok is
  // for commands that must succeed.
  desktop::Answer call(std::string command, json payload = json::object()) const {
    return m_program->call(std::move(command), std::move(payload));
  }
  json ok(const std::string& command, json payload = json::object()) const { return m_program->ok(command, std::move(payload)); }
  // The program settles before the list is read, since the callers compare the exact number and
  // order of events.
  std::vector<json> agent_events() const {
    m_program->settle();
    return page().events("agent");
  }
  // The count covers the events of that type since the page began, not new ones: a test that has
  // already seen one "ask" must wait for 2 to notice the next. The predicate ignores the list it
  // is handed and reads the "agent" events again each time.
  bool wait_for_event(const std::string& type, std::size_t count = 1) const {
    return page().wait_until(
        [&](const std::vector<json>&) {
          std::size_t seen = 0;
          for (const json& event : page().events("agent")) seen += event["type"] == type;
          return seen >= count;
        },
        kHang);
  }
  std::vector<desktop::Notification> shown() const { return m_program->backend().notifications().shown(); }

  std::unique_ptr<StartedProgram> m_program;
};

TEST_F(AgentCommands, WithoutARunEachCommandSaysSoOrDoesNothing) {
  EXPECT_EQ(ok("agent_runs"), json::array());
  EXPECT_TRUE(ok("agent_stop", {{"chatId", "c1"}}).is_null());
  EXPECT_TRUE(ok("agent_set_mode", {{"chatId", "c1"}, {"mode", "plan"}}).is_null());
  EXPECT_EQ(call("agent_steer", {{"chatId", "c1"}, {"text", "ещё"}}).value,
            "ответ уже закончился — отправьте как новый вопрос");
  // The text is checked before the run is looked up: blank text gets its own refusal even though
  // the chat has no run either.
  EXPECT_EQ(call("agent_steer", {{"chatId", "c1"}, {"text", " \n\t"}}).value, "пустое дополнение");
  EXPECT_EQ(call("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", {{"decision", "allow"}}}}).value,
            "ответ уже закончился");
  // The arguments are read before the run is looked up as well, so a decision of the wrong type is
  // reported as such and not as a finished answer.
  EXPECT_EQ(call("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", {{"decision", 1}}}}).value,
            "invalid args `reply` for command `agent_reply`: invalid type: integer `1`, expected a string");
}

TEST_F(AgentCommands, StopSteerModeAndTheListOfRuns) {
  auto run = start_run("c1");
  // A stop before the turn task exists is kept for it.
  EXPECT_TRUE(ok("agent_stop", {{"chatId", "c1"}}).is_null());
  EXPECT_TRUE(run->stop.stop_requested());

  EXPECT_EQ(call("agent_steer", {{"chatId", "c1"}, {"text", "   "}}).value, "пустое дополнение");
  EXPECT_TRUE(ok("agent_steer", {{"chatId", "c1"}, {"text", "  и тесты тоже \n"}}).is_null());
  // The blank note before it left nothing behind, and the accepted one is stored without its
  // surrounding blanks and line break.
  EXPECT_EQ(*run->steering.lock(), std::vector<std::string>{"и тесты тоже"});

  // The version moves only when the mode really changes: setting "default" on a run in default
  // mode keeps it, and the switch to acceptEdits adds exactly one.
  const std::uint64_t version = run->mode->version();
  ok("agent_set_mode", {{"chatId", "c1"}, {"mode", "default"}});
  EXPECT_EQ(run->mode->version(), version);
  ok("agent_set_mode", {{"chatId", "c1"}, {"mode", "acceptEdits"}});
  EXPECT_EQ(run->mode->get(), PermissionMode::accept_edits);
  EXPECT_EQ(run->mode->version(), version + 1);
  // Mode names are matched with their case, and an unknown one means the default mode. The run is
  // in acceptEdits at this point, so the result shows a real fallback and not a value left
  // untouched.
  ok("agent_set_mode", {{"chatId", "c1"}, {"mode", "Plan"}});
  EXPECT_EQ(run->mode->get(), PermissionMode::default_mode);

  {
    // The inner scope releases the lock before agent_runs is called, which has to read the same
    // live state.
    auto live = run->live.lock();
    live->blocks.push_back({{"type", "text"}, {"text", "готово"}});
    live->outputs["t1"].append("вывод");
    live->running = "t1";
    live->input = 10;
    live->output = 20;
    live->context = 30;
  }
  // Nothing is written to the second run, so its entry shows how an untouched state is reported:
  // running is null, the counters are 0 and the collections are empty.
  start_run("c2", "m2");
  // Empty collections are spelled json::array() and json::object() because bare braces would make
  // a null, which does not compare equal to either.
  const json expected = json::array({
      {{"chatId", "c1"},
       {"msgId", "m1"},
       {"state",
        {{"blocks", {{{"type", "text"}, {"text", "готово"}}}},
         {"asks", json::array()},
         {"outputs", {{"t1", "вывод"}}},
         {"running", "t1"},
         {"input", 10},
         {"output", 20},
         {"context", 30},
         {"skipped", json::object()}}}},
      {{"chatId", "c2"},
       {"msgId", "m2"},
       {"state",
        {{"blocks", json::array()},
         {"asks", json::array()},
         {"outputs", json::object()},
         {"running", nullptr},
         {"input", 0},
         {"output", 0},
         {"context", 0},
         {"skipped", json::object()}}}},
  });
  EXPECT_EQ(ok("agent_runs"), expected);
  // The chat store learns the message of the running turn.
  EXPECT_EQ(agent().running_message_id("c1"), "m1");
}

TEST_F(AgentCommands, AQuestionWaitsForTheAnswerAndIsAnsweredOnce) {
  auto run = start_run("c1");
  UiTurnHost host(m_program->app(), run, std::nullopt);
  // Notifications depend on no window having the focus. A focus that cannot be read counts as
  // focused here, so the test stops instead of going on with an unknown start.
  for (const auto& window : m_program->app().windows()) ASSERT_FALSE(window.is_focused().value_or(true));

  const json approval = {{"id", "q1"}, {"tool", "Bash"}, {"input", {{"command", "ls"}}}};
  // ask blocks until an answer comes, so it needs a thread of its own while the test thread acts
  // as the page. std::launch::async matters: a deferred call would not begin before get, and the
  // event awaited next would never come.
  auto asked = std::async(std::launch::async, [&] { return host.ask("q1", approval, {}); });
  ASSERT_TRUE(wait_for_event("ask"));
  EXPECT_EQ(ok("agent_runs")[0]["state"]["asks"], json::array({approval}));

  const json reply = {{"decision", "always"}, {"note", "можно"}};
  EXPECT_TRUE(ok("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", reply}}).is_null());
  // The run is still registered, so the second answer is refused for its id, with another text
  // than the one for a chat without a run.
  EXPECT_EQ(call("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", reply}}).value, "на этот запрос уже ответили");
  ASSERT_EQ(asked.wait_for(kHang), std::future_status::ready);
  Reply got = asked.get();
  EXPECT_EQ(got.decision, "always");
  EXPECT_EQ(got.note, "можно");

  ASSERT_TRUE(wait_for_event("answered"));
  EXPECT_EQ(ok("agent_runs")[0]["state"]["asks"], json::array());
  const std::vector<json> events = agent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"type", "ask"}, {"chatId", "c1"}, {"msgId", "m1"}, {"request", approval}}));
  EXPECT_EQ(events[1], json({{"type", "answered"}, {"chatId", "c1"}, {"msgId", "m1"}, {"id", "q1"}}));

  // A question while every window is hidden is told too; with a focused window nothing is.
  auto question = std::async(std::launch::async, [&] {
    // The tool name picks the wording: AskUserQuestion gives the notification about a question,
    // while Bash above gave the one about a permission.
    return host.ask("q2", json{{"id", "q2"}, {"tool", "AskUserQuestion"}}, {});
  });
  ASSERT_TRUE(wait_for_event("ask", 2));
  // Answers through the host directly, without the agent_reply command; the waiting ask is woken
  // the same way.
  host.resolve_request("q2", Reply{"allow", std::nullopt, json{{"Куда?", "Сюда"}}});
  ASSERT_EQ(question.wait_for(kHang), std::future_status::ready);
  // The first dereference opens the optional, the second the holder of the JSON inside it.
  EXPECT_EQ(**question.get().answers, json({{"Куда?", "Сюда"}}));

  // With the main window focused the page still gets its "ask" event, but no notification follows:
  // three questions, two notifications, for q1 and q2.
  m_program->backend().user_focus("main");
  auto focused = std::async(std::launch::async, [&] { return host.ask("q3", json{{"id", "q3"}}, {}); });
  ASSERT_TRUE(wait_for_event("ask", 3));
  host.resolve_request("q3", Reply{"deny", std::nullopt, std::nullopt});
  ASSERT_EQ(focused.wait_for(kHang), std::future_status::ready);

  const std::vector<desktop::Notification> expected = {
      {"Вельмо ждёт разрешения", "Откройте чат, чтобы разрешить или отклонить действие"},
      {"Вельмо задаёт вопрос", "Откройте чат, чтобы ответить"},
  };
  ASSERT_EQ(shown().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(shown()[i].title, expected[i].title);
    EXPECT_EQ(shown()[i].body, expected[i].body);
  }
}

TEST_F(AgentCommands, ASecondAskOfOneIdLeavesTheFirstWithAnEmptyDecision) {
  auto run = start_run("c1");
  UiTurnHost host(m_program->app(), run, std::nullopt);
  // Both calls use the id q1. The second takes over the wait, and the first returns at once with
  // an empty decision instead of waiting for an answer that can no longer reach it.
  auto first = std::async(std::launch::async, [&] { return host.ask("q1", json{{"id", "q1"}}, {}); });
  ASSERT_TRUE(wait_for_event("ask"));
  auto second = std::async(std::launch::async, [&] { return host.ask("q1", json{{"id", "q1"}}, {}); });
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  Reply dropped = first.get();
  EXPECT_EQ(dropped.decision, "");
  EXPECT_FALSE(dropped.note);

  // The first question's event is counted too, so 2 means that the second one has been announced.
  ASSERT_TRUE(wait_for_event("ask", 2));
  ok("agent_reply", {{"chatId", "c1"}, {"id", "q1"}, {"reply", {{"decision", "deny"}}}});
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(second.get().decision, "deny");

  // A stopped wait gives up; the answer that comes later finds nobody.
  std::stop_source stop;
  // The token comes from a source local to the test, not from run->stop, so only this wait is
  // cancelled and the run itself goes on.
  auto stopped = std::async(std::launch::async, [&] { return host.ask("q2", json{{"id", "q2"}}, stop.get_token()); });
  ASSERT_TRUE(wait_for_event("ask", 3));
  stop.request_stop();
  // The exception is thrown on the asking thread; the future carries it over and get throws it
  // again here.
  EXPECT_THROW(stopped.get(), rt::Cancelled);
  // The run is still registered, yet the text is the one for a finished answer. A question that
  // was given up is thus told apart from one that was already answered.
  EXPECT_EQ(call("agent_reply", {{"chatId", "c1"}, {"id", "q2"}, {"reply", {{"decision", "allow"}}}}).value,
            "ответ уже закончился");
}

TEST_F(AgentCommands, EventsReachThePagesAndTheProgramsListeners) {
  auto run = start_run("c1");
  UiTurnHost host(m_program->app(), run, std::nullopt);
  // The listener may be called on another thread than the test's, so the list it fills is guarded.
  std::mutex mutex;
  std::vector<json> heard;
  m_program->app().listen("agent", [&](const json& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
  });
  host.emit(agent_event::Usage{"c1", "m1", 1, 2, 3});
  // An absent error is sent as an explicit null, not left out.
  host.emit(agent_event::End{"c1", "m1", "stopped", std::nullopt, {"ещё"}});
  const std::vector<json> expected = {
      {{"type", "usage"}, {"chatId", "c1"}, {"msgId", "m1"}, {"input", 1}, {"output", 2}, {"context", 3}},
      {{"type", "end"}, {"chatId", "c1"}, {"msgId", "m1"}, {"status", "stopped"}, {"error", nullptr}, {"notes", {"ещё"}}},
  };
  EXPECT_EQ(agent_events(), expected);
  // The lock is taken only after agent_events has let the program settle. Held earlier, it would
  // block a listener that still had an event to record.
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, expected);
}

TEST_F(AgentCommands, TheHostsStoresReachTheChatInOrderAndASaveOfAnOldCopyKeepsThem) {
  const json user = {{"id", "u1"}, {"role", "user"}, {"content", "вопрос"}, {"status", "done"}};
  ok("local_chat_save", {{"chat", {{"id", "c1"}, {"allow", {"Read"}}, {"messages", {user}}}}});
  auto run = start_run("c1");
  auto host = std::make_unique<UiTurnHost>(m_program->app(), run, std::nullopt);

  LiveReply reply;
  reply.blocks.push_back({{"type", "text"}, {"text", "часть ответа"}});
  host->save_message(reply, "streaming", std::nullopt);
  // The same rule is given twice on purpose: the stored list must hold it once, after the "Read"
  // that the chat already had.
  host->allow_always("Bash(ls)");
  host->allow_always("Bash(ls)");
  // A hundred quick stores make a wrong order visible: the chat must end with the last list, "шаг
  // 99".
  for (int i = 0; i < 100; ++i) host->set_todos(json::array({{{"content", fmt::format("шаг {}", i)}}}));
  // Saved under the same message id as before, so the stored message is replaced: the chat ends
  // with two messages, the user's and m1, not three.
  host->save_message(reply, "streaming", std::nullopt);

  // The interface saves the copy it had before the turn: the store keeps the turn's parts.
  ok("local_chat_save", {{"chat", {{"id", "c1"}, {"allow", {"Read"}}, {"messages", {user}}}}});
  json stored = ok("local_chat_get", {{"id", "c1"}});
  EXPECT_EQ(stored["allow"], json({"Read", "Bash(ls)"}));
  EXPECT_EQ(stored["todos"], json::array({{{"content", "шаг 99"}}}));
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["id"], "m1");
  EXPECT_EQ(stored["messages"][1]["content"], "часть ответа");
  EXPECT_EQ(stored["messages"][1]["status"], "streaming");
  // save_message and allow_always send no "agent" event, so the count equals the number of
  // set_todos calls.
  EXPECT_EQ(agent_events().size(), 100u);  // the todo lists, each told at once
}

}  // namespace
}  // namespace agent_commands_test

// A turn's tool calls on the program's own start: a real project folder, a chat, a run registered
// as the turn start registers it, the interface's turn host, and hooks that a test scripts. The
// user's side is the agent commands called from the main page.
#pragma once

#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/tool_call.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_step.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_result.hpp"
#include "llm/model_request.hpp"
#include "runtime/task.hpp"

#include "startup/startup_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

// Long enough that only a hang runs into it.
inline constexpr auto kGateHang = std::chrono::seconds(30);

// What the user's ~/.ssh/config holds in these tests.
inline constexpr std::string_view kSshConfig = "Host hidden-host\n  IdentityFile ~/.ssh/id_hidden\n";

// Hooks as a test scripts them: the events that have hooks, with the refusal of each (none: the
// hook ends well), and every run with its event's own members.
class ScriptedHooks final : public TurnHooks {
 public:
  std::map<std::string, std::optional<std::string>> chosen;
  std::vector<std::pair<std::string, nlohmann::json>> runs;

  bool any(std::string_view event, std::optional<std::string_view>) const override {
    return chosen.contains(std::string(event));
  }
  HookOutcome run(const HookEvent& event, std::stop_token) override {
    runs.emplace_back(std::string(event.name), event.extra);
    return HookOutcome{"вывод хука", {}, chosen.at(std::string(event.name))};
  }
};

// A tool call that runs on a thread of its own while the test plays the user. Dropped unfinished,
// it stops its turn first, so a failed test does not hang on it.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<AgentRun> run, std::future<tools::ToolOutput> result)
      : m_run(std::move(run)), m_result(std::move(result)) {}
  PendingCall(PendingCall&&) = default;
  ~PendingCall() {
    if (!m_result.valid()) return;
    m_run->stop.request_stop();
    m_result.wait();
  }

  bool finished_now() const { return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  tools::ToolOutput get() {
    if (m_result.wait_for(kGateHang) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      m_run->stop.request_stop();
    }
    try {
      return m_result.get();
    } catch (const rt::Cancelled&) {
      ADD_FAILURE() << "the call was cancelled";
      return {};
    }
  }

  // Whether the call gave up with rt::Cancelled.
  bool cancelled() {
    if (m_result.wait_for(kGateHang) != std::future_status::ready) return false;
    try {
      m_result.get();
      return false;
    } catch (const rt::Cancelled&) {
      return true;
    }
  }

 private:
  std::shared_ptr<AgentRun> m_run;
  std::future<tools::ToolOutput> m_result;
};

// One turn of a chat, as the turn start makes it.
struct GateTurn {
  std::shared_ptr<AgentRun> run;
  std::unique_ptr<UiTurnHost> host;
  TurnContext context;
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions options;
    options.reveal_fallback = std::chrono::minutes(10);
    options.prepare_home = [](const std::filesystem::path& home) {
      write_file(home / ".ssh/config", std::string(kSshConfig));
    };
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
    std::filesystem::create_directories(project());
  }

  void TearDown() override {
    for (auto& turn : m_turns) turn->run->stop.request_stop();
  }

  std::filesystem::path project() const { return m_project / "project"; }
  std::filesystem::path home() const { return m_program->data_dir().parent_path() / "home"; }
  Agent& agent() const { return m_program->app().state<Agent>(); }

  // A chat in the store, so that its host's stores have a chat to change.
  void save_chat(const std::string& chat_id) {
    ok("local_chat_save", {{"chat", {{"id", chat_id}, {"messages", nlohmann::json::array()}}}});
  }

  GateTurn& begin_turn(PermissionMode mode, const std::string& chat_id = "c1", const std::string& message_id = "m1") {
    auto turn = std::make_unique<GateTurn>();
    turn->run = std::make_shared<AgentRun>(chat_id, message_id, "model-1", mode, agent().next_run_number());
    EXPECT_TRUE(agent().try_start(chat_id, turn->run));
    turn->host = std::make_unique<UiTurnHost>(m_program->app(), turn->run, std::nullopt);
    TurnContext& context = turn->context;
    context.chat_id = chat_id;
    context.msg_id = message_id;
    context.mode = turn->run->mode;
    context.start_mode = mode;
    context.project_folder = project();
    context.project_files = std::make_shared<tools::LocalProjectFiles>(project());
    context.file_stamps = agent().file_stamps(chat_id);
    context.attachments_dir = m_program->data_dir() / "attachments";
    context.data_dir = m_program->data_dir();
    context.hooks = m_hooks;
    context.running_tasks = agent().background_tasks();
    m_turns.push_back(std::move(turn));
    return *m_turns.back();
  }

  static ToolCall tool_call(std::string id, std::string name, nlohmann::json input) {
    return ToolCall{std::move(id), std::move(name), JsonValue(std::move(input))};
  }

  PendingCall start_call(GateTurn& turn, ToolCall call) {
    auto result = std::async(std::launch::async, [&turn, call = std::move(call), timings = m_timings] {
      return prepare_tool_call(turn.context, *turn.host, turn.run->live, call, timings, turn.run->stop.get_token());
    });
    return PendingCall(turn.run, std::move(result));
  }
  // A call that must end without the user.
  tools::ToolOutput call_now(GateTurn& turn, ToolCall call) { return start_call(turn, std::move(call)).get(); }

  desktop::headless::HeadlessPage page() const { return *m_program->backend().page("main"); }
  nlohmann::json ok(const std::string& command, nlohmann::json payload) const {
    return m_program->ok(command, std::move(payload));
  }

  std::vector<nlohmann::json> agent_events(std::string_view type = {}) const {
    m_program->settle();
    std::vector<nlohmann::json> out;
    for (nlohmann::json& event : page().events("agent")) {
      if (type.empty() || event["type"] == type) out.push_back(std::move(event));
    }
    return out;
  }
  // The request of the `count`-th "ask" event, once it has come.
  nlohmann::json wait_for_ask(std::size_t count = 1) const {
    std::optional<nlohmann::json> request;
    EXPECT_TRUE(page().wait_until(
        [&](const std::vector<nlohmann::json>&) {
          std::size_t seen = 0;
          for (const nlohmann::json& event : page().events("agent")) {
            if (event["type"] != "ask" || ++seen != count) continue;
            request = event["request"];
            return true;
          }
          return false;
        },
        kGateHang))
        << "no ask number " << count;
    return request.value_or(nlohmann::json());
  }
  void answer(const std::string& chat_id, const std::string& id, nlohmann::json reply) const {
    ok("agent_reply", {{"chatId", chat_id}, {"id", id}, {"reply", std::move(reply)}});
  }
  void set_mode(const std::string& chat_id, std::string_view mode) const {
    ok("agent_set_mode", {{"chatId", chat_id}, {"mode", mode}});
  }

  // The shell that Bash runs, and npm kept from asking the registry for its news.
  ScopedEnv m_shell{"SHELL", "/bin/bash"};
  ScopedEnv m_npm_notifier{"npm_config_update_notifier", "false"};
  TempDir m_project;
  // A subagent's model requests retry soon after a failed connection.
  ModelRequestTimings m_timings{.backoff = {std::chrono::milliseconds(20), std::chrono::milliseconds(50),
                                            std::chrono::milliseconds(100)}};
  std::shared_ptr<ScriptedHooks> m_hooks = std::make_shared<ScriptedHooks>();
  std::unique_ptr<StartedProgram> m_program;
  std::vector<std::unique_ptr<GateTurn>> m_turns;  // after the program: gone before it
};

}  // namespace velmo::testing

// Subagents inside an Agent call, on the program's own start against a scripted provider that
// tells the parent's requests from the subagent's by their system text: the kinds and what each
// is offered, what the parent sees of a subagent, its questions and approvals in the parent chat,
// the mode shared with it, its own model, the results it ends with, a stop in the middle of it,
// and its report in the stored chat and the next turn.
#include "agent/mod/subagent.hpp"

#include "agent/browser/browser.hpp"
#include "agent/mod/environment_note.hpp"
#include "agent/mod/permissions.hpp"
#include "agent/mod/turn_loop.hpp"
#include "agent/tools/remote_context.hpp"
#include "localchats/local_chats.hpp"

#include "fake_turn_context.hpp"
#include "gate_fixture.hpp"
#include "recording_host.hpp"
#include "support/fake_provider.hpp"
#include "support/process_group.hpp"
#include "support/scripted_reply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace subagent_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::Answer;
using velmo::testing::FakeProvider;
using velmo::testing::GateTurn;
using velmo::testing::kGateHang;
using velmo::testing::ScriptedCall;
using velmo::testing::ScriptedReply;

// Model sorts requests by this prefix. If the environment note began with other words, the
// parent's requests would be taken for the subagent's and get answers from the wrong script.
constexpr std::string_view kParentOpening = "Ты работаешь в приложении «Вельмо»";
// The instruction texts are compared whole, as the first part of expected_system, so a change of a
// single character in the program's wording fails the kinds test.
constexpr std::string_view kExplore =
    "Ты — субагент-исследователь приложения «Вельмо». Твоя задача — найти и прочитать нужное (Read, Glob, Grep, при "
    "необходимости — команды только для чтения) и вернуть точный отчёт: что нашёл, где (пути и строки), выводы. "
    "Ничего не меняй.";
constexpr std::string_view kGeneral =
    "Ты — субагент приложения «Вельмо». Выполни задачу сам, шаг за шагом, инструментами; в конце верни короткий "
    "отчёт: что сделано, что изменено (пути), что осталось или не получилось.";
// parent_turn puts this in the parent's context, and expected_system looks for it at the end of
// the subagent's system text, which shows that the project's rules reach the subagent too.
constexpr std::string_view kInstructions = "# AGENTS.md\nПиши по-русски.";
constexpr std::string_view kNoPrompt = "не задано поле «prompt»";

// The lists are compared as ordered vectors, so the order in which the program offers its tools
// matters here as well as the set.
const std::vector<std::string> kExploreOffered = {"Bash", "TaskOutput", "Read", "Glob", "Grep", "WebFetch"};
// The general-purpose tools that are built in; Skill comes only with skills.
const std::vector<std::string> kGeneralOffered = {"Bash",      "TaskOutput",      "TaskStop", "Read",
                                                  "Glob",      "Grep",            "Write",    "Edit",
                                                  "TodoWrite", "AskUserQuestion", "WebFetch", "Browser"};

// A reply scripted without token counts still reports some: the tests below expect 100 input
// tokens after one such parent reply, and 200 input and 40 output after two.
Answer said(ScriptedReply reply) { return Answer{.pieces = velmo::testing::anthropic_stream(reply)}; }
Answer says(std::string text) { return said({.text = std::move(text)}); }
Answer calls(ScriptedCall call) { return said({.calls = {std::move(call)}}); }
// A 400 in the provider's error shape ends the run that receives it. The "failed after a report"
// case counts two subagent requests, the call and this failure, so the failed request is not sent
// again.
Answer provider_error(const std::string& message) {
  return velmo::testing::json_answer(
      400, {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}});
}

// The parent's Agent call "a1" with `input`, then its closing text.
std::vector<Answer> parent_calling_agent(json input) {
  // The first request gets the call and the second, which carries the call's result, gets the
  // closing text. Tests look up the result by the id "a1".
  return {calls({"a1", "Agent", std::move(input)}), says("Готово.")};
}

// The model of both sides: each gets its own answers in order (the last again and again), and
// every body is kept on its side. A request whose system text does not open with the parent's
// environment note is the subagent's.
class Model {
 public:
  // The handler shares ownership of the state instead of pointing into Model. Members are
  // initialised in the order they are declared, so m_state has to stay declared above provider:
  // the lambda copies it while provider is being built.
  Model(std::vector<Answer> parent, std::vector<Answer> subagent)
      : m_state(std::make_shared<State>(std::move(parent), std::move(subagent))),
        provider([state = m_state](const httplib::Request& request, std::size_t) { return state->answer(request); }) {}

  // Both getters return copies made under the lock, so a test may look at the bodies while the
  // turn is still sending requests.
  std::vector<json> parent_bodies() const { return m_state->bodies(false); }
  std::vector<json> subagent_bodies() const { return m_state->bodies(true); }

 private:
  struct State {
    State(std::vector<Answer> parent, std::vector<Answer> subagent)
        : answers{std::move(parent), std::move(subagent)} {}

    // Records the request on its side and picks that side's answer by how many requests the side
    // has sent so far. The parent's and the subagent's requests may interleave freely, since
    // neither moves the other's place in its script.
    Answer answer(const httplib::Request& request) {
      json body = json::parse(request.body);
      // The flag doubles as the index into both arrays: false is 0, the parent, and true is 1, the
      // subagent. A body without a system text gives an empty string here and so counts as the
      // subagent's.
      const bool subagent = !body.value("system", "").starts_with(kParentOpening);
      std::lock_guard lock(mutex);
      std::vector<json>& kept = seen[subagent];
      kept.push_back(std::move(body));
      const std::vector<Answer>& given = answers[subagent];
      // This has to come before the index below: with an empty list, size() - 1 on an unsigned
      // number would wrap round to a huge value. The body is already kept by then, so a request
      // that was not expected still shows up in the counts.
      if (given.empty()) return provider_error("no answer scripted");
      // The body was pushed first, so the first request has index 0. With one scripted answer, the
      // 60th request gives min(59, 0) = 0 and gets the same answer again, which is how the step
      // limit case loops.
      return given[std::min(kept.size() - 1, given.size() - 1)];
    }
    std::vector<json> bodies(bool subagent) {
      std::lock_guard lock(mutex);
      return seen[subagent];
    }

    std::array<std::vector<Answer>, 2> answers;  // the parent's, the subagent's
    // Guards seen, which the provider's handler fills while the test may be reading it. The
    // answers do not change once the state is built.
    std::mutex mutex;
    std::array<std::vector<json>, 2> seen;
  };

  std::shared_ptr<State> m_state;

 public:
  FakeProvider provider;
};

// A body without a "tools" field gives an empty list, the same as an empty array, so a subagent
// with no tools at all compares equal to {} in either form.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  for (const json& tool : body.value("tools", json::array())) names.push_back(tool.at("name"));
  return names;
}

// A parent turn run on a thread of its own. Dropped unfinished, it is stopped first.
class RunningTurn {
 public:
  // The turn is captured by reference and has to outlive this object, while the timings are
  // copied. The async policy matters: a deferred task would not start until get(), and the wait in
  // end() would report a failure.
  RunningTurn(GateTurn& turn, const ModelRequestTimings& timings)
      : m_run(turn.run), m_ended(std::async(std::launch::async, [&turn, timings] {
          return run_turn(turn.context, *turn.host, turn.run->live, timings, turn.run->stop.get_token());
        })) {}
  // The destructor declared below suppresses the implicit move, so it is asked for here. A
  // moved-from future is no longer valid, which makes the destructor of the emptied object return
  // at once.
  RunningTurn(RunningTurn&&) = default;
  // Matters when an ASSERT leaves a test while its turn still waits for an answer. The stop lets
  // the turn finish, and the wait keeps its thread from using a GateTurn that is already gone.
  // After end() the future is spent and nothing is left to do.
  ~RunningTurn() {
    if (!m_ended.valid()) return;
    m_run->stop.request_stop();
    m_ended.wait();
  }

  // Can be called once, since get() uses up the future. When the time runs out it records the
  // failure and asks for a stop, but get() still blocks until the turn has really ended, so no
  // thread is left behind.
  Status end() {
    if (m_ended.wait_for(kGateHang) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      m_run->stop.request_stop();
    }
    return m_ended.get();
  }

 private:
  std::shared_ptr<AgentRun> m_run;
  std::future<Status> m_ended;
};

// Runs the parent's turn directly on a context built here, without the agent_start command.
// parent_turn prepares the project, the chat and the context, a test may then change that context,
// and run starts the turn on its own thread. Results are read from the live reply and from the
// events the page received.
class Subagents : public velmo::testing::GateTest {
 protected:
  // A turn of chat `chat_id` asked "Сделай дело" of "model-1" at the model's provider, in a
  // project with a.txt and instruction files.
  GateTurn& parent_turn(const Model& model, PermissionMode mode, const std::string& chat_id = "c1") {
    // Written afresh for each turn, so a test that runs several cases can check after each one
    // that a.txt still holds "alpha".
    velmo::testing::write_file(project() / "a.txt", "alpha\n");
    save_chat(chat_id);
    GateTurn& turn = begin_turn(mode, chat_id);
    turn.context.model = "model-1";
    turn.context.provider = provider_of(model.provider);
    turn.context.http = velmo::testing::test_provider_http();
    turn.context.history = {ChatMessage{"user", "Сделай дело", {}, {}}};
    turn.context.instructions = std::string(kInstructions);
    return turn;
  }
  // The helper builds a whole turn context, of which only the provider is kept; the mode passed to
  // it does not reach the turn. It serves both the parent's provider and a separate one for the
  // subagent.
  static ResolvedProvider provider_of(const FakeProvider& provider) {
    return velmo::testing::fake_provider_context(provider, ProviderFormat::anthropic, PermissionMode::default_mode, "")
        .provider;
  }

  RunningTurn run(GateTurn& turn) { return RunningTurn(turn, m_timings); }

  // The reply's result block of the call `id`.
  static json result_of(GateTurn& turn, std::string_view id) {
    // The tests call this after the turn has ended, when the blocks no longer change. It returns a
    // copy, and a missing result is recorded as a failure with an empty object in its place.
    for (const json& block : turn.run->live.lock()->blocks)
      if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return block;
    ADD_FAILURE() << "no result of " << id;
    return json::object();
  }
  // The events of one chat, of one type when it is given.
  std::vector<json> chat_events(const std::string& chat_id, std::string_view type = {}) const {
    // Events of the whole test pile up in one list. Filtering by chat lets a test with several
    // cases, each in its own chat, look at one turn alone.
    std::vector<json> out;
    for (json& event : agent_events(type))
      if (event["chatId"] == chat_id) out.push_back(std::move(event));
    return out;
  }
  // The order is the kind's instruction, the environment note, then the project's instructions,
  // with a blank line between them. The note depends on the mode, so a turn started in plan mode
  // has to be compared with the plan note.
  std::string expected_system(std::string_view instruction, PermissionMode mode) const {
    return fmt::format("{}\n\n{}\n\n{}", instruction, local_environment_note(project(), mode), kInstructions);
  }
};

// ---- kinds ----

TEST_F(Subagents, TheTypePicksTheKindItsInstructionAndItsTools) {
  // The type is JSON and optional because two odd inputs have to be told apart: no type at all,
  // and a type that is not a string, such as 7. Both are expected to give general-purpose.
  struct Case {
    std::optional<json> type;
    std::vector<SubagentDef> defined;
    std::string kind;
    std::string instruction;
    std::vector<std::string> offered;
  };
  // Takes the place of the built-in kind of the same name. The blanks and the line break round its
  // prompt are expected to be trimmed. It names no tools, so it gets the general-purpose set and
  // not the shorter list of the built-in Explore.
  const SubagentDef own_explore{"Explore", "свой", {}, "  Свой исследователь.\n", "user", "/a/Explore.md"};
  const SubagentDef checker{"checker", "проверяет", std::vector<std::string>{"Read", "Grep", "Agent"}, "Проверяй.", "user", "/a/checker.md"};
  // Neither name can be offered: a subagent gets no Agent tool, and there is no tool called
  // Nothing. A list that becomes empty this way has to stay empty; falling back to the full set,
  // as the empty list of "doer" does, would give this subagent more than its definition names.
  const SubagentDef toolless{"talker", "говорит", std::vector<std::string>{"Agent", "Nothing"}, "Говори.", "user", "/a/talker.md"};
  const SubagentDef everything{"doer", "делает", std::vector<std::string>{}, "Делай.", "user", "/a/doer.md"};
  // An exact match with a defined name comes first. Otherwise "explore" and "code-explorer" lead
  // to the built-in Explore whatever their case, and the remaining types fall to general-purpose.
  // So "Checker" does not find "checker" but still runs, with the general instruction and tools.
  const std::vector<Case> cases = {
      {"Explore", {}, "Explore", std::string(kExplore), kExploreOffered},
      {"explore", {}, "Explore", std::string(kExplore), kExploreOffered},
      {"code-explorer", {checker}, "Explore", std::string(kExplore), kExploreOffered},
      {"Debugger", {}, "general-purpose", std::string(kGeneral), kGeneralOffered},
      {std::nullopt, {}, "general-purpose", std::string(kGeneral), kGeneralOffered},
      {json(7), {}, "general-purpose", std::string(kGeneral), kGeneralOffered},
      {"Explore", {checker, own_explore}, "Explore", "Свой исследователь.", kGeneralOffered},
      {"Checker", {checker}, "general-purpose", std::string(kGeneral), kGeneralOffered},  // names match exactly
      {"checker", {checker}, "checker", "Проверяй.", {"Read", "Grep"}},
      {"talker", {toolless}, "talker", "Говори.", {}},
      {"doer", {everything}, "doer", "Делай.", kGeneralOffered},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = fmt::format("case {}: {}", i, c.type ? c.type->dump() : "absent");
    // The blanks round the prompt are there on purpose: the check on the first message looks for
    // the text with them, so the prompt has to reach the subagent untrimmed.
    json input = {{"description", "Поиск"}, {"prompt", " Найди, где читают a.txt "}};
    if (c.type) input["subagent_type"] = *c.type;
    Model model(parent_calling_agent(input), {says("Отчёт.")});
    GateTurn& turn = parent_turn(model, PermissionMode::default_mode, fmt::format("k{}", i));
    turn.context.subagents = c.defined;
    ASSERT_TRUE(run(turn).end()) << label;

    const std::vector<json> asked = model.subagent_bodies();
    ASSERT_EQ(asked.size(), 1u) << label;
    EXPECT_EQ(tool_names(asked[0]), c.offered) << label;
    EXPECT_EQ(asked[0]["system"], expected_system(c.instruction, PermissionMode::default_mode)) << label;
    EXPECT_EQ(asked[0]["model"], "model-1") << label;
    ASSERT_EQ(asked[0]["messages"].size(), 1u) << label;
    EXPECT_EQ(asked[0]["messages"][0]["role"], "user") << label;
    EXPECT_NE(asked[0]["messages"][0].dump().find(" Найди, где читают a.txt "), std::string::npos) << label;

    const json result = result_of(turn, "a1");
    EXPECT_EQ(result["content"], "Отчёт.") << label;
    EXPECT_FALSE(result.contains("is_error")) << label;
    EXPECT_EQ(result["meta"]["type"], c.kind) << label;
    // Null means that the subagent ran on the parent's own model; a separate model is named here
    // instead.
    EXPECT_EQ(result["meta"]["model"], nullptr) << label;
    // The parent reads the report as the call's result.
    ASSERT_EQ(model.parent_bodies().size(), 2u) << label;
    EXPECT_NE(model.parent_bodies()[1]["messages"].dump().find("Отчёт."), std::string::npos) << label;
  }
}

// ---- what the parent sees ----

TEST_F(Subagents, TheParentSeesEachCallAsAnOutputLineAndNothingElse) {
  // The first reply mixes a text, a call that the program runs and a search that the provider runs
  // itself. Both kinds of call must give a line, but only the program's own counts in meta.calls.
  // The token counts are far above the parent's, so a leak into its usage would show.
  Model model(parent_calling_agent({{"prompt", "Найди /p/x"}}),
              {said({.text = "Сначала поищу.",
                     .calls = {{"r1", "Read", {{"file_path", "/p/x"}}}},
                     .server_calls = {{"s1", "web_search", {{"query", "x"}}}},
                     .input_tokens = 1000,
                     .output_tokens = 50}),
               said({.text = "Файла /p/x нет.", .input_tokens = 1500, .output_tokens = 60})});
  GateTurn& turn = parent_turn(model, PermissionMode::bypass);
  ASSERT_TRUE(run(turn).end());

  // The lines may come joined (the page's events are paced); they come before the call's result.
  std::string lines;
  // The lines carry the id of the parent's Agent call, not "r1", so the page can show them under
  // the call it already knows.
  for (const json& event : chat_events("c1", "output")) {
    EXPECT_EQ(event["id"], "a1");
    EXPECT_EQ(event["msgId"], "m1");
    lines += event["text"].get<std::string>();
  }
  EXPECT_EQ(lines, "→ web_search x\n→ Read /p/x\n");
  std::vector<std::string> order;
  // Keeps just the output lines and the tool results, in the order they arrived. The last one has
  // to be a result, which means that no line comes after the call is closed.
  for (const json& event : chat_events("c1"))
    if (event["type"] == "output" || (event["type"] == "block" && event["block"]["type"] == "tool_result"))
      order.push_back(event["type"]);
  EXPECT_EQ(order.back(), "block");
  // Of the subagent's events only those lines reach the parent: its texts, blocks, usage and
  // steps' results do not.
  std::string deltas;
  // The parent's first reply is a bare call without text, so its closing text is the whole of what
  // may be streamed.
  for (const json& event : chat_events("c1", "delta")) deltas += event["text"].get<std::string>();
  EXPECT_EQ(deltas, "Готово.");
  std::vector<json> blocks;
  for (const json& event : chat_events("c1", "block")) {
    const json& block = event["block"];
    // A call has its name under "id" and a result under "tool_use_id"; the nested lookup takes
    // whichever is there, so both can be listed as pairs.
    blocks.push_back(json::array({block["type"], block.value("id", block.value("tool_use_id", ""))}));
  }
  EXPECT_EQ(blocks, (std::vector<json>{json::array({"tool_use", "a1"}), json::array({"tool_result", "a1"})}));
  // The parent's two requests add up to 200 input tokens. The subagent's first request alone
  // reports 1000, so a single usage event passed on from it would break the bound.
  for (const json& event : chat_events("c1", "usage")) EXPECT_LE(event["input"], 200u) << event;

  const json result = result_of(turn, "a1");
  EXPECT_EQ(result["content"], "Файла /p/x нет.");
  const json& meta = result["meta"];
  std::vector<std::string> steps;
  for (const json& block : meta["steps"]) steps.push_back(block["type"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"server_tool_use", "text", "tool_use", "tool_result", "text"}));
  EXPECT_EQ(meta["calls"], 1);
  // The sums run over both of the subagent's requests: 1000 + 1500 input tokens and 50 + 60 output
  // tokens.
  EXPECT_EQ(meta["input"], 2500);
  EXPECT_EQ(meta["output"], 110);
  // The lines stay with the result, for the page after the turn and after a reload.
  EXPECT_EQ(meta["lines"], "→ web_search x\n→ Read /p/x\n");
  EXPECT_FALSE(meta.contains("linesSkipped"));

  // The parent's counts are its own two requests'.
  const LiveReply parent = *turn.run->live.lock();
  EXPECT_EQ(parent.input, 200u);
  EXPECT_EQ(parent.output, 40u);
}

// Feeds the host directly, with no model or turn, so that each kind of event can be checked
// against what the parent receives. The three ids are the parent's chat, the parent's message and
// its Agent call; what goes up is addressed with them.
TEST(SubagentHost, PassesOnlyCallLinesAndQuestionsUp) {
  velmo::testing::RecordingHost parent;
  SubagentTurnHost host("c1", "m1", "a1", parent);
  const auto block = [](json value) { return agent_event::Block{"c1", "m1", JsonValue(std::move(value))}; };
  host.emit(agent_event::Delta{"c1", "m1", "текст"});
  host.emit(agent_event::Reasoning{"c1", "m1", "мысли"});
  host.emit(agent_event::Running{"c1", "m1", "r1"});
  host.emit(agent_event::Output{"c1", "m1", "r1", "вывод"});
  host.emit(agent_event::Usage{"c1", "m1", 1, 2, 3});
  host.emit(block({{"type", "text"}, {"text", "текст"}}));
  host.emit(block({{"type", "tool_use"}, {"id", "r1"}, {"name", "Bash"}, {"input", {{"command", "ls -la"}}}}));
  host.emit(block({{"type", "server_tool_use"}, {"name", "web_fetch"}, {"input", {{"url", "https://a.b"}}}}));
  // The input has a number besides the query, and the line expected for it shows no detail. The
  // two blocks after it go further: a name that is not a string, and no input at all. Each must
  // still give a line instead of failing.
  host.emit(block({{"type", "server_tool_use"}, {"name", "web_search"}, {"input", {{"n", 5}, {"query", "x"}}}}));
  host.emit(block({{"type", "server_tool_use"}, {"name", 5}, {"input", {{"query", "x"}}}}));
  host.emit(block({{"type", "server_tool_use"}, {"name", "web_search"}}));
  // Sent with a foreign chat and message, yet expected under "c1" and "m1": the host puts the
  // parent's ids on a question, since that is where the user answers it.
  host.emit(agent_event::Ask{"other", "m9", json{{"id", "r1"}}});
  host.set_todos(json::array());
  host.save_message(LiveReply{}, "streaming", std::nullopt);
  host.resolve_request("r1", Reply{"allow", std::nullopt, std::nullopt});
  // A text waiting for the parent must stay there. If the subagent took it, the parent's own turn
  // would never see what the user added, so the host reports nothing waiting and the parent's
  // queue still holds one entry at the end.
  parent.steering = {"потом"};
  EXPECT_TRUE(host.take_steering().empty());
  EXPECT_FALSE(host.has_steering());
  host.login_expired();

  const auto line = [](std::string text) {
    return json{{"type", "output"}, {"chatId", "c1"}, {"msgId", "m1"}, {"id", "a1"}, {"text", std::move(text)}};
  };
  EXPECT_EQ(parent.parsed(), (std::vector<json>{line("→ Bash ls -la\n"), line("→ web_fetch https://a.b\n"),
                                                line("→ web_search \n"), line("→  x\n"), line("→ web_search \n"),
                                                json{{"type", "ask"}, {"chatId", "c1"}, {"msgId", "m1"},
                                                     {"request", {{"id", "r1"}}}}}));
  EXPECT_TRUE(parent.saved.empty());
  EXPECT_TRUE(parent.todos.empty());
  EXPECT_EQ(parent.steering.size(), 1u);
  EXPECT_EQ(parent.logins_expired, 1);
}

// ---- the user, the mode ----

TEST_F(Subagents, QuestionsAndApprovalsGoToTheParentChat) {
  const json question = {{"question", "Какой цвет?"}, {"header", "Цвет"}, {"options", {{{"label", "синий"}}}}};
  // The turn has to stop twice for the user, so it runs on its own thread while the test answers.
  // The 1000 input tokens of the subagent's replies make the later check of the parent's count,
  // 100, meaningful.
  Model model(parent_calling_agent({{"prompt", "Спроси и выведи"}}),
              {said({.calls = {{"b1", "Bash", {{"command", "echo привет"}}}}, .input_tokens = 1000}),
               said({.calls = {{"q1", "AskUserQuestion", {{"questions", {question}}}}}, .input_tokens = 1000}),
               says("Отчёт.")});
  GateTurn& turn = parent_turn(model, PermissionMode::default_mode);
  RunningTurn running = run(turn);

  const json approval = wait_for_ask(1);
  EXPECT_EQ(approval["id"], "b1");
  EXPECT_EQ(approval["tool"], "Bash");
  EXPECT_EQ(approval["cwd"], project().string());
  ASSERT_TRUE(approval["rule"].is_string()) << approval;
  // The parent's run shows the request, and only the parent's own token counts.
  const json runs = ok("agent_runs", json::object());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["state"]["asks"], json::array({approval}));
  EXPECT_EQ(runs[0]["state"]["input"], 100);
  EXPECT_EQ(runs[0]["state"]["running"], "a1");
  // The answer goes to the parent's chat with the id of the subagent's call; there is no separate
  // chat for the subagent to address.
  answer("c1", "b1", {{"decision", "always"}});

  const json asked = wait_for_ask(2);
  // Compared whole: unlike the approval above, a question carries no folder and no rule, since
  // there is nothing in it to allow for later.
  EXPECT_EQ(asked, json({{"id", "q1"}, {"tool", "AskUserQuestion"}, {"input", {{"questions", {question}}}}}));
  answer("c1", "q1", {{"decision", "allow"}, {"answers", {{"Какой цвет?", "синий"}}}});
  ASSERT_TRUE(running.end());

  EXPECT_EQ(chat_events("c1", "answered").size(), 2u);
  const std::vector<json> asked_bodies = model.subagent_bodies();
  ASSERT_EQ(asked_bodies.size(), 3u);
  EXPECT_NE(asked_bodies[1]["messages"].dump().find(R"("content":"привет")"), std::string::npos);
  // The search runs over dumped JSON, where a line break is written as a backslash and an n, hence
  // the doubled backslashes.
  EXPECT_NE(asked_bodies[2]["messages"].dump().find("Ответы пользователя:\\n— Какой цвет?: синий\\n"),
            std::string::npos);
  EXPECT_EQ(result_of(turn, "a1")["content"], "Отчёт.");
  // "always" holds for the rest of the parent's turn as well.
  EXPECT_NE(std::ranges::find(turn.context.allow_rules, approval["rule"].get<std::string>()),
            turn.context.allow_rules.end());
  turn.host.reset();  // its stores have reached the chat
  EXPECT_EQ(ok("local_chat_get", {{"id", "c1"}})["allow"], json::array({approval["rule"]}));
}

TEST_F(Subagents, TheParentsPlanModeHoldsInTheSubagentUntilTheModeChanges) {
  const json edit = {{"file_path", "a.txt"}, {"old_string", "alpha"}, {"new_string", "beta"}};
  const json question = {{"question", "Можно?"}, {"options", {{{"label", "да"}}}}};
  // The script puts a question between two tries of the same command. "b1" and "e1" come in plan
  // mode and must be refused; "b2" comes after the question, when the mode has changed, and must
  // run.
  Model model(parent_calling_agent({{"prompt", "Поправь a.txt"}}),
              {calls({"r1", "Read", {{"file_path", "a.txt"}}}),
               said({.calls = {{"b1", "Bash", {{"command", "echo ran > made.txt"}}}, {"e1", "Edit", edit}}}),
               calls({"q1", "AskUserQuestion", {{"questions", {question}}}}),
               calls({"b2", "Bash", {{"command", "echo ran > made.txt"}}}), says("Сделано.")});
  GateTurn& turn = parent_turn(model, PermissionMode::plan);
  RunningTurn running = run(turn);
  wait_for_ask(1);
  // The open question holds the subagent still, so the mode changes at a known point. Were the
  // answer sent first, "b2" could start while plan mode still held.
  set_mode("c1", "bypass");
  answer("c1", "q1", {{"decision", "allow"}, {"answers", {{"Можно?", "да"}}}});
  ASSERT_TRUE(running.end());

  const std::vector<json> asked = model.subagent_bodies();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0]["system"], expected_system(kGeneral, PermissionMode::plan));
  // Copied out before the loop: result_of returns a temporary, and before C++23 a range-for
  // straight over a part of it would read an object that is already destroyed.
  const json steps = result_of(turn, "a1")["meta"]["steps"];
  std::map<std::string, json> results;
  for (const json& block : steps)
    if (block["type"] == "tool_result") results[block["tool_use_id"]] = block;
  for (const char* refused : {"b1", "e1"}) {
    EXPECT_EQ(results[refused]["content"], std::string(kPlanRefusalForChanges)) << refused;
    EXPECT_EQ(results[refused]["is_error"], true) << refused;
  }
  EXPECT_FALSE(results["b2"].contains("is_error")) << results["b2"];
  EXPECT_EQ(velmo::testing::read_file(project() / "made.txt"), "ran\n");
  // The file is unchanged even though the turn ended in bypass mode, so the refused edit was not
  // kept and carried out later.
  EXPECT_EQ(velmo::testing::read_file(project() / "a.txt"), "alpha\n");
}

// A subagent's calls of tools it was not given are refused before anything of them runs, in
// bypass mode too; the parent's turn likewise refuses a tool it does not offer.
TEST_F(Subagents, OnlyTheToolsGivenRun) {
  struct Case {
    std::string label;
    std::string type;  // empty: the parent calls the tool itself
    ScriptedCall call;
    bool runs;
  };
  const json write = {{"file_path", "made.txt"}, {"content", "x\n"}};
  const json touch = {{"command", "touch made.txt"}};
  // The last Explore case shows where the limit lies: it goes by the tool list, not by what a
  // command does, so "touch" through Bash creates the file in bypass mode. The final case has no
  // subagent at all and checks the parent's own list.
  const std::vector<Case> cases = {
      {"Explore writes", "Explore", {"w1", "Write", write}, false},
      {"Explore edits", "Explore", {"w1", "Edit", {{"file_path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
       false},
      {"a Read-only subagent runs Bash", "reader", {"w1", "Bash", touch}, false},
      {"a Read-only subagent writes", "reader", {"w1", "Write", write}, false},
      {"Explore asks the user", "Explore", {"w1", "AskUserQuestion", {{"questions", {{{"question", "Да?"}}}}}}, false},
      {"general-purpose writes", "general-purpose", {"w1", "Write", write}, true},
      {"Explore runs Bash", "Explore", {"w1", "Bash", touch}, true},
      {"the parent uses the computer it was not given", "", {"w1", "Computer", {{"action", "left_click"}}}, false},
  };
  int chat = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A file left by an earlier case would pass for this one's: after "general-purpose writes" it
    // would hide a Bash call that did nothing, and fail the last case.
    std::filesystem::remove(project() / "made.txt");
    const std::string chat_id = fmt::format("c{}", ++chat);
    Model model(c.type.empty() ? std::vector<Answer>{calls(c.call), says("Готово.")}
                               : parent_calling_agent({{"prompt", "Сделай"}, {"subagent_type", c.type}}),
                {calls(c.call), says("Отчёт.")});
    GateTurn& turn = parent_turn(model, PermissionMode::bypass, chat_id);
    turn.context.subagents = {
        SubagentDef{.name = "reader", .description = "читает", .tools = {"Read"}, .prompt = "Читай.", .scope = "project",
                    .path = "reader.md"}};
    ASSERT_TRUE(run(turn).end());

    json result = c.type.empty() ? result_of(turn, "w1") : json::object();
    if (!c.type.empty()) {
      const json steps = result_of(turn, "a1")["meta"]["steps"];
      for (const json& block : steps)
        if (block["type"] == "tool_result") result = block;
    }
    const std::string text = result.value("content", "");
    EXPECT_EQ(std::filesystem::exists(project() / "made.txt"), c.runs) << text;
    // Checked both ways: a refused call must answer with the list of tools that exist for it, and
    // a call that ran must not.
    EXPECT_EQ(text.starts_with(fmt::format("Нет инструмента «{}». Есть: ", c.call.name)), !c.runs) << text;
    EXPECT_EQ(velmo::testing::read_file(project() / "a.txt"), "alpha\n");
  }
}

// A subagent's approval is settled by a change of the mode as the parent's is, and the first
// answer wins.
TEST_F(Subagents, AModeChangeSettlesTheSubagentsApproval) {
  struct Case {
    std::string_view mode;
    bool runs;
  };
  for (const Case& c : {Case{"bypass", true}, Case{"plan", false}}) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(project() / "made.txt");
    const std::string chat_id = fmt::format("c-{}", c.mode);
    Model model(parent_calling_agent({{"prompt", "Сделай"}}),
                {calls({"b1", "Bash", {{"command", "touch made.txt"}}}), says("Отчёт.")});
    GateTurn& turn = parent_turn(model, PermissionMode::default_mode, chat_id);
    // The asks of both rounds collect in one list, so the wait is for one more than there were
    // before the turn. The first round goes from 0 to 1, the second from 1 to 2; waiting for a
    // fixed 1 would return the first round's request.
    const std::size_t asks_before = agent_events("ask").size();
    RunningTurn running = run(turn);
    EXPECT_EQ(wait_for_ask(asks_before + 1)["id"], "b1");
    // No answer is sent in this test. The change of mode alone has to release the waiting call, to
    // run under bypass or to be refused under plan.
    set_mode(chat_id, c.mode);
    ASSERT_TRUE(running.end());

    EXPECT_EQ(std::filesystem::exists(project() / "made.txt"), c.runs);
    json result;
    const json steps = result_of(turn, "a1")["meta"]["steps"];
    for (const json& block : steps)
      if (block["type"] == "tool_result") result = block;
    if (c.runs) {
      EXPECT_FALSE(result.contains("is_error")) << result;
    } else {
      EXPECT_EQ(result["content"], std::string(kPlanRefusalForChanges));
    }
  }
}

// ---- the subagent's model ----

TEST_F(Subagents, TheSubagentModelTakesTheSubagentsRequests) {
  // The first model has no answers for a subagent, and the second none for a parent. A request
  // sent to the wrong provider gets an error and is kept in that side's list, so the mix-up shows
  // in the counts.
  Model model(parent_calling_agent({{"prompt", "Найди"}}), {});
  Model other({}, {says("Отчёт с другой модели.")});
  GateTurn& turn = parent_turn(model, PermissionMode::default_mode);
  turn.context.context_window = 200000;
  // The parent's requests carry "thinking" because of this, and the subagent's must not: the
  // setting belongs to the parent's model and is not handed on to a separate one.
  turn.context.reasoning = true;
  turn.context.subagent_model = SubagentModel{provider_of(other.provider), "model-sub", false};
  ASSERT_TRUE(run(turn).end());

  EXPECT_TRUE(model.subagent_bodies().empty());
  ASSERT_EQ(model.parent_bodies().size(), 2u);
  EXPECT_TRUE(model.parent_bodies()[0].contains("thinking"));
  const std::vector<json> asked = other.subagent_bodies();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["model"], "model-sub");
  EXPECT_FALSE(asked[0].contains("thinking")) << asked[0];
  const json result = result_of(turn, "a1");
  EXPECT_EQ(result["content"], "Отчёт с другой модели.");
  EXPECT_EQ(result["meta"]["model"], "model-sub");
}

// Checks the context as plain data, without a run. The parent's fields are filled in so that what
// is inherited, replaced and dropped can be told apart in the result.
TEST(SubagentContext, NarrowsTheParentsContext) {
  TurnContext parent;
  parent.chat_id = "c1";
  parent.msg_id = "m1";
  parent.model = "model-1";
  parent.provider.key = "sk-parent";
  parent.reasoning = true;
  parent.web_search = true;
  parent.vision = true;
  parent.context_window = 200000;
  parent.history = {ChatMessage{"user", "раньше", {}, {}}, ChatMessage{"assistant", "ответ", {}, {}}};
  parent.system = "память";
  parent.instructions = "правила";
  parent.compact = "сожми";
  parent.mode = std::make_shared<rt::Watch<PermissionMode>>(PermissionMode::plan);
  parent.start_mode = PermissionMode::plan;
  parent.project_folder = "/p";
  parent.remote = std::make_shared<tools::RemoteContext>();
  parent.allow_rules = {"Read"};
  parent.skills = {SkillInfo{"s", "навык", "user", "/s/SKILL.md"}};
  parent.subagents = {SubagentDef{"own", "свой", {}, "Свой.", "user", "/a/own.md"}};
  parent.file_stamps = std::make_shared<tools::FileStamps>();
  parent.browser = std::make_shared<Browser>("/b", std::vector<std::filesystem::path>{});

  // The second round gives the same parent a model for subagents, and it stays set after the loop,
  // so the checks below the loop run with it too.
  for (const bool own_model : {false, true}) {
    if (own_model) {
      ResolvedProvider provider;
      provider.key = "sk-sub";
      parent.subagent_model = SubagentModel{provider, "model-sub", true};
    }
    const TurnContext context = subagent_context(parent, " задача ", "Инструкция.", {"Read", "Grep"});
    EXPECT_EQ(context.step_limit, 60u);
    EXPECT_EQ(context.chat_id, "c1");
    EXPECT_EQ(context.msg_id, "m1");
    EXPECT_EQ(context.model, own_model ? "model-sub" : "model-1");
    // The key has to change together with the provider; otherwise the parent's key would be sent
    // to another service.
    EXPECT_EQ(context.provider.key, own_model ? "sk-sub" : "sk-parent");
    EXPECT_EQ(context.provider_is_service, own_model);
    EXPECT_EQ(context.reasoning, !own_model);
    // With a model of its own the subagent's window is capped at 128000, so 200000 comes down to
    // that. Without one it keeps the parent's 200000.
    EXPECT_EQ(context.context_window, own_model ? 128000u : 200000u);
    EXPECT_TRUE(context.web_search);
    EXPECT_TRUE(context.vision);
    ASSERT_EQ(context.history.size(), 1u);
    EXPECT_EQ(context.history[0].role, "user");
    EXPECT_EQ(context.history[0].content, " задача ");
    // Just the instruction and the project's rules: the parent's own system text, "память", is not
    // passed on. The environment note that expected_system puts between the two is not part of
    // this field and joins later, when the request is made.
    EXPECT_EQ(context.system, "Инструкция.\n\nправила");
    EXPECT_EQ(context.instructions, "правила");
    EXPECT_EQ(context.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
    EXPECT_FALSE(context.compact);
    EXPECT_TRUE(context.subagents.empty());
    EXPECT_FALSE(context.subagent_model);
    // The same object, not a copy of its value. That is what lets a change of mode in the parent's
    // chat reach a subagent that is already running.
    EXPECT_EQ(context.mode, parent.mode);
    EXPECT_EQ(context.start_mode, PermissionMode::plan);
    EXPECT_EQ(context.project_folder, "/p");
    EXPECT_EQ(context.remote, parent.remote);  // its Glob and Grep search the same target
    EXPECT_EQ(context.allow_rules, parent.allow_rules);
    EXPECT_EQ(context.skills.size(), 1u);
    EXPECT_EQ(context.file_stamps, parent.file_stamps);
    EXPECT_EQ(context.background_tasks, parent.background_tasks);
    EXPECT_EQ(context.browser, parent.browser);
  }
  // A smaller window of the parent is kept.
  parent.context_window = 32000;
  // The separate model is still set here, so the cap applies: the smaller of 32000 and 128000 is
  // the parent's own window.
  EXPECT_EQ(subagent_context(parent, "задача", "", {}).context_window, 32000u);
  // Without project instructions the system text is the one given.
  parent.instructions.reset();
  EXPECT_EQ(subagent_context(parent, "задача", "Инструкция.", {}).system, "Инструкция.");
}

// ---- how a subagent ends ----

TEST_F(Subagents, EveryEndGivesItsResult) {
  const std::string step_limit =
      "_Остановлено: больше 60 шагов подряд. Напишите «продолжай», если нужно идти дальше._";
  const ScriptedCall glob{"g1", "Glob", {{"pattern", "*.txt"}}};
  struct Case {
    std::string name;
    json input;
    std::vector<Answer> subagent;
    std::string text;  // the result's text, or its beginning when `mentions` is set
    bool is_error;
    std::size_t requests;  // the subagent's
    std::string mentions = {};
    std::optional<std::string> inner = {};  // the result of the subagent's first call
  };
  // The first three cases fail before a request is made, so their scripted answer stays unused. A
  // report of blanks alone counts as none and is an error, while reaching the step limit is not.
  // The limit case has one scripted call, which the model repeats until 60 requests have gone out.
  const std::vector<Case> cases = {
      {"no prompt", json::object(), {says("x")}, std::string(kNoPrompt), true, 0},
      {"blank prompt", {{"prompt", " \n "}}, {says("x")}, std::string(kNoPrompt), true, 0},
      {"prompt not a text", {{"prompt", 5}}, {says("x")}, std::string(kNoPrompt), true, 0},
      {"failed after a report",
       {{"prompt", "Найди"}},
       {said({.text = "Почти нашёл.", .calls = {glob}}), provider_error("модель недоступна")},
       "Субагент остановился с ошибкой: ",
       true,
       2,
       "модель недоступна"},
      {"no report", {{"prompt", "Найди"}}, {calls(glob), says(" \n ")}, "Субагент закончил без отчёта.", true, 2},
      {"nested Agent call",
       {{"prompt", "Найди"}},
       {calls({"n1", "Agent", {{"prompt", "ещё глубже"}}}), says("\n Сделал сам. \n")},
       "Сделал сам.",
       false,
       2,
       {},
       "Субагент не может запускать своих субагентов — сделай задачу сам."},
      {"step limit", {{"prompt", "Найди"}}, {calls(glob)}, step_limit, false, 60},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string chat_id = fmt::format("e{}", i);
    Model model(parent_calling_agent(c.input), c.subagent);
    GateTurn& turn = parent_turn(model, PermissionMode::default_mode, chat_id);
    ASSERT_TRUE(run(turn).end()) << c.name;

    EXPECT_EQ(model.subagent_bodies().size(), c.requests) << c.name;
    const json result = result_of(turn, "a1");
    const std::string text = result["content"];
    if (c.mentions.empty()) {
      EXPECT_EQ(text, c.text) << c.name;
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
      EXPECT_NE(text.find(c.mentions), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(result.value("is_error", false), c.is_error) << c.name;
    if (c.requests > 0) {
      EXPECT_EQ(result["meta"]["type"], "general-purpose") << c.name;
      // The refused nested Agent call counts as a call too, so that case gives 1 just like those
      // with a single Glob. At the step limit, each of the 60 requests made one call.
      EXPECT_EQ(result["meta"]["calls"], c.requests == 60 ? 60 : 1) << c.name;
    }
    if (c.inner) {
      const json& steps = result["meta"]["steps"];
      ASSERT_GE(steps.size(), 2u) << c.name;
      // That reply has no text before its call, so step 0 is the call and step 1 its result.
      EXPECT_EQ(steps[1]["content"], *c.inner) << c.name;
      EXPECT_EQ(steps[1]["is_error"], true) << c.name;
    }
    // The call is announced as running before anything else of it, even when it ends at once.
    std::vector<std::string> of_call;
    // Picks the events that name the call directly and the block that is the call. The result
    // block refers to it by "tool_use_id" and is left out, which makes the first two entries the
    // call and its start.
    for (const json& event : chat_events(chat_id))
      if (event.value("id", "") == "a1" || (event["type"] == "block" && event["block"].value("id", "") == "a1"))
        of_call.push_back(event["type"]);
    ASSERT_GE(of_call.size(), 2u) << c.name;
    EXPECT_EQ(of_call[0], "block") << c.name;  // the call itself
    EXPECT_EQ(of_call[1], "running") << c.name;
  }
}

// ---- whole turns ----

class SubagentTurns : public Subagents {
 protected:
  // Provider "p" at the model's fake, and chat "c1" in the project with the question "u1".
  void save_chat_and_provider(const Model& model) {
    // These turns go through the program's own commands and stores, unlike those of the base
    // fixture, so the provider has to be saved before a start can refer to it.
    ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "anthropic"},
                                       {"baseUrl", model.provider.base()}}},
                         {"apiKey", "sk-test-key-1"}});
    add_question("u1", "Сделай дело");
  }
  // Appends to the chat as it is stored, or begins a new one when there is none yet. Because the
  // stored messages are loaded first, a second question keeps the first reply, which the next turn
  // then sends to the model.
  void add_question(const std::string& id, const std::string& text) {
    LocalChats& chats = m_program->app().state<LocalChats>();
    LocalChat chat = get_local_chat(chats, "c1").value_or(LocalChat{});
    chat.meta.id = "c1";
    chat.meta.title = "Чат";
    chat.meta.providerId = "p";
    chat.meta.model = "model-1";
    chat.meta.cwd = project().string();
    LocalMessage question;
    question.id = id;
    question.role = "user";
    question.content = text;
    chat.messages.push_back(question);
    ASSERT_TRUE(save_local_chat(chats, chat));
  }
  void start(const std::string& msg_id) {
    ok("agent_start", {{"chatId", "c1"},
                       {"msgId", msg_id},
                       {"providerId", "p"},
                       {"model", "model-1"},
                       {"options", {{"mode", "bypass"}}}});
  }
  // Looks for the end of one message by its id, since in a chat with two turns the end of the
  // first is still among the events. If none comes in time, the failure is recorded and null is
  // returned.
  json end_of(const std::string& msg_id) const {
    json found;
    EXPECT_TRUE(page().wait_until(
        [&](const std::vector<json>&) {
          for (const json& event : agent_events("end"))
            if (event["msgId"] == msg_id) found = event;
          return !found.is_null();
        },
        kGateHang))
        << "no end of " << msg_id;
    return found;
  }
  LocalMessage stored(const std::string& msg_id) const {
    auto chat = get_local_chat(m_program->app().state<LocalChats>(), "c1");
    EXPECT_TRUE(chat) << chat.error();
    for (const LocalMessage& message : chat->messages)
      if (message.id == msg_id) return message;
    ADD_FAILURE() << "no message " << msg_id;
    return {};
  }
};

TEST_F(SubagentTurns, TheReportIsStoredWithItsMetaAndReadInTheNextTurn) {
  // The parent's three answers span two turns: the first two serve "m1" and the third serves "m2".
  // That makes body 2 the one in which the stored report has to appear.
  Model model({calls({"a1", "Agent", {{"prompt", "Найди"}}}), says("Готово."), says("Второй ответ.")},
              {said({.text = "Отчёт субагента.", .input_tokens = 1000, .output_tokens = 300})});
  save_chat_and_provider(model);
  start("m1");
  EXPECT_EQ(end_of("m1")["status"], "done");

  const LocalMessage first = stored("m1");
  // The call, its result and the closing text, in that order, so the report is block 1.
  ASSERT_EQ(first.blocks.size(), 3u);
  const json& result = first.blocks[1];
  EXPECT_EQ(result["tool_use_id"], "a1");
  EXPECT_EQ(result["content"], "Отчёт субагента.");
  EXPECT_EQ(result["meta"]["type"], "general-purpose");
  EXPECT_EQ(result["meta"]["input"], 1000);
  EXPECT_EQ(result["meta"]["output"], 300);
  EXPECT_EQ(result["meta"]["steps"], json::array({{{"type", "text"}, {"text", "Отчёт субагента."}}}));
  ASSERT_TRUE(first.usage);
  EXPECT_EQ((*first.usage)["input"], 200);  // the parent's two requests alone
  EXPECT_EQ((*first.usage)["output"], 40);

  add_question("u2", "Что нашёл?");
  start("m2");
  EXPECT_EQ(end_of("m2")["status"], "done");
  const std::vector<json> bodies = model.parent_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  json sent;
  // A message's content can be a plain string or an array of blocks; a string is replaced by an
  // empty array and skipped.
  for (const json& message : bodies[2]["messages"])
    for (const json& block : message["content"].is_array() ? message["content"] : json::array())
      if (block.value("type", "") == "tool_result") sent = block;
  EXPECT_EQ(sent["tool_use_id"], "a1");
  EXPECT_NE(sent["content"].dump().find("Отчёт субагента."), std::string::npos) << sent;
}

TEST_F(SubagentTurns, AStopDuringTheSubagentsCommandStopsTheParentAndEndsTheCommand) {
  const std::string pid_file = (project() / "pid").string();
  Model model({calls({"a1", "Agent", {{"prompt", "Подожди"}}}), says("Не дойдёт.")},
              {calls({"b1", "Bash", {{"command", fmt::format("echo $$ > {}; sleep 100 & sleep 100", pid_file)}}})});
  save_chat_and_provider(model);
  start("m1");
  // The stop must not be sent before the command runs, or the test would end a turn with no
  // process to check. The file is the sign that the shell has started.
  ASSERT_TRUE(velmo::testing::StartedProgram::eventually(
      [&] { return !velmo::testing::read_file(pid_file).empty(); }, kGateHang));
  const pid_t group = std::stoi(velmo::testing::read_file(pid_file));
  // Without this check, waiting for the group to be gone would also pass if the id were wrong or
  // the command had already ended.
  EXPECT_FALSE(velmo::testing::live_group_members(group).empty());

  ok("agent_stop", {{"chatId", "c1"}});
  EXPECT_EQ(end_of("m1")["status"], "stopped");
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, 30s));  // long before the sleeps would end
  const LocalMessage reply = stored("m1");
  EXPECT_EQ(reply.status, "stopped");
  ASSERT_EQ(reply.blocks.size(), 2u);
  EXPECT_EQ(reply.blocks[0]["type"], "tool_use");
  EXPECT_EQ(reply.blocks[0]["id"], "a1");
  // The stopped call keeps the subagent's lines; the model reads it as a call left unfinished.
  const json& result = reply.blocks[1];
  EXPECT_EQ(result["tool_use_id"], "a1");
  EXPECT_EQ(result["content"], "Не выполнено: ответ остановили раньше.");
  EXPECT_EQ(result["meta"]["stopped"], true);
  // For a stopped call this field holds the lines as text, while in a finished result the field of
  // the same name is the number of output tokens.
  EXPECT_TRUE(result["meta"]["output"].get<std::string>().starts_with("→ Bash echo $$ > ")) << result;
  // The parent made one request, the one that led to the call, so the stop reached the parent
  // itself and its second answer was not asked for.
  EXPECT_EQ(model.parent_bodies().size(), 1u);
}

}  // namespace
}  // namespace subagent_test

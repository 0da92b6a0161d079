// Whole turns against a fake provider of scripted answers, with a recording host and scripted
// hooks: the steps and their tool calls, the compactions, the guards against a stuck model, the
// hooks, the pictures a model cannot see and what each request carries.
#include "agent/mod/turn_loop.hpp"

#include "agent/mod/agent_run.hpp"
#include "agent/mod/environment_note.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "fake_turn_context.hpp"
#include "recording_host.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <sstream>

namespace turn_loop_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::Answer;
using velmo::testing::FakeProvider;
using velmo::testing::RecordingHost;

// ---- the scripted model ----

using Call = velmo::testing::ScriptedCall;

// One answer of the model.
struct Said {
  std::string text = {};
  std::vector<Call> calls = {};
  std::string stop = {};  // empty: "tool_use" after calls, else "end_turn"
  // Far below the 12000 tokens at which a Turn's 16000-token window is compacted, so a script that
  // says nothing about tokens does not set off a compaction.
  std::uint64_t input_tokens = 100;
  std::optional<std::string> error = {};  // an error event after the blocks, in place of the ending
};

// The error is not carried over, since a ScriptedReply is filled here with the ordinary parts
// alone. Only anthropic() adds it afterwards; openai() pays no heed to it.
velmo::testing::ScriptedReply scripted(const Said& said) {
  velmo::testing::ScriptedReply reply;
  reply.text = said.text;
  reply.calls = said.calls;
  reply.input_tokens = said.input_tokens;
  // Left unset when empty, so that the reply works out its own stop reason from whether there are
  // calls.
  if (!said.stop.empty()) reply.stop = said.stop;
  return reply;
}

Answer anthropic(const Said& said) {
  std::vector<std::string> events = velmo::testing::anthropic_stream(scripted(said));
  if (said.error) {
    // Relies on the ending being exactly the last two events of the stream. The blocks before it
    // stay, so the turn sees complete tool calls and then the failure.
    events.resize(events.size() - 2);  // the ending: message_delta and message_stop
    events.push_back(velmo::testing::sse_event(
        "error", {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", *said.error}}}}));
  }
  return Answer{.pieces = std::move(events)};
}

Answer openai(const Said& said) { return Answer{.pieces = velmo::testing::openai_stream(scripted(said))}; }

// One answer for each request, in the order the requests arrive; a summary request takes its
// answer from the same row as the steps do.
std::vector<Answer> anthropic_answers(const std::vector<Said>& script) {
  std::vector<Answer> answers;
  for (const Said& said : script) answers.push_back(anthropic(said));
  return answers;
}

// The status and the error type are the same for every refusal built here, so the message alone
// tells an overflow from another bad request such as an unknown model.
Answer overflow_status(const std::string& message) {
  return velmo::testing::json_answer(
      400, {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}});
}

Call read_call(const std::string& id, const std::string& path) { return {id, "Read", {{"file_path", path}}}; }

// ---- the hooks ----

// Hooks for the chosen events that answer every run alike and keep what each run was given.
class ScriptedHooks final : public TurnHooks {
 public:
  std::set<std::string> events;
  HookOutcome outcome;
  std::vector<std::pair<std::string, json>> runs;  // the event and its own members

  // Any question about a particular tool is answered with no, so only the events of the turn
  // itself, such as UserPromptSubmit and Stop, can reach run().
  bool any(std::string_view event, std::optional<std::string_view> tool) const override {
    return !tool && events.contains(std::string(event));
  }
  HookOutcome run(const HookEvent& event, std::stop_token) override {
    runs.emplace_back(std::string(event.name), event.extra);
    return outcome;
  }
};

// ---- a turn ----

// A turn in a project with a.txt, in bypass mode unless a test says otherwise.
struct Turn {
  explicit Turn(std::vector<Answer> answers, ProviderFormat format = ProviderFormat::anthropic)
      : provider(std::move(answers)),
        context(velmo::testing::fake_provider_context(provider, format, PermissionMode::bypass, "Посмотри a.txt")) {
    velmo::testing::write_file(project() / "a.txt", "alpha\n");
    std::filesystem::create_directories(folder / "attachments");
    // The compaction tests are built on this number: three quarters of it is the threshold of
    // 12000 tokens, and the budget for older results that goes with it is 50000 bytes. Changing it
    // moves both.
    context.context_window = 16000;
    context.project_folder = project();
    context.project_files = std::make_shared<tools::LocalProjectFiles>(project());
    context.file_stamps = std::make_shared<tools::FileStamps>();
    context.attachments_dir = folder / "attachments";
    context.data_dir = folder / "data";
  }

  std::filesystem::path project() const { return folder / "project"; }

  Status run() {
    // The pauses between retries are cut to milliseconds so that a repeated request does not slow
    // the tests, and the empty last argument means that no one stops the turn from outside.
    return run_turn(context, host, live, ModelRequestTimings{.backoff = {20ms, 50ms, 100ms}, .wait_limit = 60s}, {});
  }

  std::size_t requests() const { return provider.requests().size(); }
  json body(std::size_t index) const { return provider.body(index); }
  // Returns a copy taken under the lock, so what a test holds does not change any more and the
  // lock is free again at once.
  LiveReply reply() { return *live.lock(); }

  // The reply's blocks of one type, in order.
  std::vector<json> blocks(std::string_view type) {
    // The loop below runs over a member of the temporary copy, and binding to it keeps the whole
    // copy alive until the loop ends.
    std::vector<json> out;
    for (const json& block : reply().blocks)
      if (block.value("type", "") == type) out.push_back(block);
    return out;
  }

  std::vector<std::string> result_texts() {
    std::vector<std::string> out;
    // Each content has to be a plain string; a result made of several parts would throw here.
    for (const json& block : blocks("tool_result")) out.push_back(block.at("content"));
    return out;
  }

  std::string last_text() {
    const std::vector<json> texts = blocks("text");
    return texts.empty() ? std::string() : texts.back().at("text").get<std::string>();
  }

  void use_hooks(std::set<std::string> events, HookOutcome outcome = {}) {
    // The test keeps a share of the same object that the context gets, so it can read the recorded
    // runs after the turn.
    hooks = std::make_shared<ScriptedHooks>();
    hooks->events = std::move(events);
    hooks->outcome = std::move(outcome);
    context.hooks = hooks;
  }

  // The order matters: the context is built from the provider, so the provider has to exist before
  // it, and the folder precedes both because the constructor fills it.
  velmo::testing::TempDir folder;
  FakeProvider provider;
  TurnContext context;
  Guarded<LiveReply> live;
  RecordingHost host;
  std::shared_ptr<ScriptedHooks> hooks;
};

// Whether a body asks for a summary rather than a step: only the compaction forbids tool calls.
bool is_summary_request(const json& body) { return body.contains("tool_choice"); }

std::vector<std::string> tool_names(const json& body) {
  // A tool entry without a name of its own at the top level is passed over rather than treated as
  // an error.
  std::vector<std::string> names;
  for (const json& tool : body.at("tools"))
    if (tool.contains("name")) names.push_back(tool.at("name"));
  return names;
}

// ---- steps and tool calls ----

TEST(RunTurn, RunsToolCallsAndSendsTheirResultsInBothFormats) {
  for (const ProviderFormat format : {ProviderFormat::anthropic, ProviderFormat::openai}) {
    const bool is_anthropic = format == ProviderFormat::anthropic;
    const std::vector<Said> script = {{.text = "Читаю.", .calls = {read_call("t1", "a.txt")}},
                                      {.text = "В файле alpha."}};
    std::vector<Answer> answers;
    for (const Said& said : script) answers.push_back(is_anthropic ? anthropic(said) : openai(said));
    Turn turn(std::move(answers), format);
    ASSERT_TRUE(turn.run()) << is_anthropic;

    ASSERT_EQ(turn.requests(), 2u) << is_anthropic;
    // The second request must carry both the file's text and the id of the call it answers, since
    // the model can match a result to its call only by that id.
    const std::string second = turn.body(1).at("messages").dump();
    EXPECT_NE(second.find("alpha"), std::string::npos) << second;
    EXPECT_NE(second.find("t1"), std::string::npos) << second;

    const LiveReply reply = turn.reply();
    // The four are the first text, the tool call, its result and the final text. A result that
    // succeeded has no is_error member at all, rather than one set to false.
    ASSERT_EQ(reply.blocks.size(), 4u) << is_anthropic;
    EXPECT_EQ(reply.blocks[1].at("input"), json({{"file_path", "a.txt"}})) << "arguments joined from their pieces";
    EXPECT_EQ(reply.blocks[2].at("tool_use_id"), "t1");
    EXPECT_FALSE(reply.blocks[2].contains("is_error"));
    EXPECT_EQ(reply.blocks[3], json({{"type", "text"}, {"text", "В файле alpha."}}));
    EXPECT_FALSE(reply.running);
    EXPECT_TRUE(reply.outputs.empty());

    // Saved after each request and after the call, the result announced before its save.
    std::vector<std::string> saves_and_blocks;
    // Text pieces and usage reports are left out because their number follows from how the stream
    // was cut, which is not what is tested here.
    for (const std::string& entry : turn.host.log)
      if (entry != "delta" && entry != "usage") saves_and_blocks.push_back(entry);
    // Read in order: the tool call's block, the save after the first request, the start of the
    // call, its result, the save after it, and the save after the second request. All three saves
    // say "streaming", so run_turn leaves the final status to its caller.
    EXPECT_EQ(saves_and_blocks, (std::vector<std::string>{"block", "save streaming -", "running", "block",
                                                          "save streaming -", "save streaming -"}))
        << is_anthropic;
    EXPECT_EQ(turn.host.saved.at(2).blocks, reply.blocks);
  }
}

TEST(RunTurn, RequestCarriesTheTurnsSetUp) {
  Turn turn(anthropic_answers({{.text = "Готово."}}));
  turn.context.provider_is_service = true;
  turn.context.web_search = true;
  turn.context.reasoning = true;
  turn.context.system = "Будь краток.";
  turn.context.history.push_back(ChatMessage{"assistant", "Смотрю.", {}, {}});
  turn.context.history.push_back(ChatMessage{"user", "А теперь b.txt", {}, {}});
  // The output has a space before it and a line break after it, and the system text expected below
  // shows both trimmed.
  turn.use_hooks({"UserPromptSubmit"}, HookOutcome{.output = " ветка main\n", .notes = {"пропущен"}, .deny = {}});
  ASSERT_TRUE(turn.run());

  // The order is fixed: the environment note, then the user's own text, then what the hook gave,
  // with an empty line between them.
  const json body = turn.body(0);
  EXPECT_EQ(body.at("system"), environment_note(turn.context, PermissionMode::bypass) +
                                   "\n\nБудь краток.\n\nСведения от хука пользователя:\nветка main");
  const std::vector<std::string> names = tool_names(body);
  ASSERT_GE(names.size(), 2u);
  // The service's own two tools stand at the end of the list, and the size check above keeps the
  // step back by two within it.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"web_search", "web_fetch"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "WebFetch"), 0) << "the service fetches pages itself";
  EXPECT_EQ(std::count(names.begin(), names.end(), "ExitPlanMode"), 0);
  EXPECT_TRUE(body.contains("thinking"));
  EXPECT_FALSE(is_summary_request(body));
  ASSERT_EQ(turn.hooks->runs.size(), 1u);
  EXPECT_EQ(turn.hooks->runs[0].first, "UserPromptSubmit");
  // The hook is given the last question of the history and not the one the chat began with.
  EXPECT_EQ(turn.hooks->runs[0].second, json({{"prompt", "А теперь b.txt"}}));
}

// A tool the turn does not offer is refused by name, whatever the model sends: the service's own
// models fetch pages themselves and are not offered WebFetch.
TEST(RunTurn, AToolTheTurnDoesNotOfferIsRefused) {
  Turn turn(anthropic_answers({{.calls = {{"w1", "WebFetch", {{"url", "http://127.0.0.1:9/secret"}}}}}, {.text = "Ок."}}));
  turn.context.provider_is_service = true;
  ASSERT_TRUE(turn.run());
  const LiveReply reply = turn.reply();
  // The call, its refusal and the closing text: a step without text leaves no empty text block.
  // The refusal is an ordinary failed result, so the model sees it and the turn goes on to a
  // second step.
  ASSERT_EQ(reply.blocks.size(), 3u);
  EXPECT_EQ(reply.blocks[1]["is_error"], true);
  EXPECT_TRUE(reply.blocks[1]["content"].get<std::string>().starts_with("Нет инструмента «WebFetch». Есть: Bash, "))
      << reply.blocks[1];
}

TEST(RunTurn, SubagentTurnHasItsOwnToolsSystemAndStepLimit) {
  // The script has one answer for two requests, so the test depends on the provider giving its
  // last answer again once the row is used up. Every step then calls a tool, and only the step
  // limit can end the turn.
  Turn turn(anthropic_answers({{.calls = {read_call("t1", "a.txt")}}}));
  turn.context.allowed_tools = std::vector<std::string>{"Read", "Grep"};
  turn.context.system = "Ты помощник.";
  turn.context.step_limit = 2;
  // These hooks would refuse both the question and the end, so a single run of either would change
  // the outcome. None may run in a turn like this one.
  turn.use_hooks({"UserPromptSubmit", "Stop"}, HookOutcome{.output = "", .notes = {}, .deny = "нет"});
  ASSERT_TRUE(turn.run());

  ASSERT_EQ(turn.requests(), 2u);
  EXPECT_EQ(tool_names(turn.body(0)), (std::vector<std::string>{"Read", "Grep"}));
  // The given text is all there is: no environment note is put in front of it, as it is in an
  // ordinary turn.
  EXPECT_EQ(turn.body(0).at("system"), "Ты помощник.");
  EXPECT_TRUE(turn.hooks->runs.empty());
  EXPECT_EQ(turn.last_text(),
            "\n\n_Остановлено: больше 2 шагов подряд. Напишите «продолжай», если нужно идти дальше._");
}

TEST(RunTurn, EndsWithTheErrorThatStoppedIt) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<ChatMessage> history;
    std::optional<std::string> denying_prompt_hook;
    std::string error_part;
    std::size_t requests;
  };
  // A count of 0 means that the turn failed before it turned to the provider. The refused request
  // counts 1 although three retry pauses are set, so such a refusal is not tried again.
  const Case cases[] = {
      {"the conversation cannot be built",
       anthropic_answers({{.text = "x"}}),
       {ChatMessage{"narrator", "жили-были", {}, {}}},
       {},
       "неизвестная роль сообщения «narrator»",
       0},
      {"the provider refuses the request",
       {overflow_status("model sk-secret not found")},
       {ChatMessage{"user", "привет", {}, {}}},
       {},
       "model *** not found",
       1},
      {"a question hook refuses", anthropic_answers({{.text = "x"}}), {ChatMessage{"user", "привет", {}, {}}},
       "секрет в вопросе", "Хук остановил вопрос: секрет в вопросе", 0},
  };
  for (const Case& c : cases) {
    Turn turn(c.answers);
    turn.context.history = c.history;
    if (c.denying_prompt_hook)
      turn.use_hooks({"UserPromptSubmit"}, HookOutcome{.output = "", .notes = {}, .deny = c.denying_prompt_hook});
    const Status status = turn.run();
    ASSERT_FALSE(status) << c.name;
    EXPECT_NE(status.error().find(c.error_part), std::string::npos) << c.name << ": " << status.error();
    // The provider's message holds something shaped like a key. It must be masked in the error,
    // which is why the expected text has asterisks in its place.
    EXPECT_EQ(status.error().find("sk-secret"), std::string::npos) << c.name;
    EXPECT_EQ(turn.requests(), c.requests) << c.name;
  }
}

// ---- compaction ----

TEST(RunTurn, ManualCompactionAnswersInsteadOfTheModel) {
  struct Case {
    const char* name;
    bool answered_before;
    std::vector<json> blocks;  // the reply's types and texts
    std::size_t requests;
  };
  const Case cases[] = {
      {"no answer in the chat yet", false,
       {{{"type", "text"}, {"text", "Сжимать пока нечего: в чате ещё нет ответов."}}}, 0},
      {"an answered chat",
       true,
       {{{"type", "compaction"}, {"summary", "Резюме."}},
        {{"type", "text"},
         {"text", "История сжата: дальше модель видит краткое резюме разговора вместо него самого."}}},
       1},
  };
  for (const Case& c : cases) {
    Turn turn(anthropic_answers({{.text = "Резюме."}}));
    if (c.answered_before) turn.context.history.push_back(ChatMessage{"assistant", "Прочитал.", {}, {}});
    turn.context.history.push_back(ChatMessage{"user", "/compact", {}, {}});
    // Assigning this member makes the turn a compaction: it asks for a summary and puts a fixed
    // text after it, and no ordinary step follows.
    turn.context.compact = "";
    ASSERT_TRUE(turn.run()) << c.name;

    EXPECT_EQ(turn.requests(), c.requests) << c.name;
    std::vector<json> blocks = turn.reply().blocks;
    // The token count is taken out because the expected blocks do not state one; everything else
    // has to match exactly.
    for (json& block : blocks) block.erase("tokensBefore");
    EXPECT_EQ(blocks, c.blocks) << c.name;
    if (c.requests) {
      EXPECT_TRUE(is_summary_request(turn.body(0))) << c.name;
    }
  }
}

TEST(RunTurn, CompactsWhenTheContextPassesThreeQuartersOfTheWindow) {
  struct Case {
    std::uint64_t context;
    bool compacts;
  };
  // Three quarters of 16000 is 12000, and the comparison is strict: exactly 12000 goes on, one
  // token more compacts first.
  for (const Case c : {Case{12000, false}, Case{12001, true}}) {
    Turn turn(anthropic_answers({{.text = "Резюме."}, {.text = "Готово."}}));
    // Set before the run, as if an earlier step had reported this size. Without a compaction the
    // first scripted answer is simply the reply, and the second is not asked for.
    turn.live.lock()->context = c.context;
    ASSERT_TRUE(turn.run()) << c.context;
    EXPECT_EQ(is_summary_request(turn.body(0)), c.compacts) << c.context;
    EXPECT_EQ(turn.blocks("compaction").size(), c.compacts ? 1u : 0u) << c.context;
  }
}

TEST(RunTurn, StepAfterACompactionNeverCompactsBySize) {
  // Every step reports a context far above the threshold: the step right after the compaction
  // goes ahead, the one after that compacts again.
  Turn turn(anthropic_answers({{.text = "Резюме 1."},
                               {.calls = {read_call("t1", "a.txt")}, .input_tokens = 15000},
                               {.calls = {read_call("t2", "a.txt")}, .input_tokens = 15000},
                               {.text = "Резюме 2."},
                               {.text = "Готово.", .input_tokens = 15000}}));
  turn.live.lock()->context = 15000;
  ASSERT_TRUE(turn.run());

  ASSERT_EQ(turn.requests(), 5u);
  std::vector<bool> summaries;
  for (std::size_t i = 0; i < 5; ++i) summaries.push_back(is_summary_request(turn.body(i)));
  // Requests 0 and 1 are the first summary and the step it was made for. That step reports 15000,
  // above 12000, yet request 2 is again a step, because the one before it compacted. After it the
  // check applies once more: request 3 is a summary and request 4 the closing step.
  EXPECT_EQ(summaries, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(turn.blocks("compaction").size(), 2u);
}

// The history a compaction replaced is not sent, so it is neither measured nor trimmed: 100 KB
// of it before the point, over the 50000-byte budget of a 16000-token window, hides none of the
// results after the point.
TEST(RunTurn, HistoryBeforeACompactionDoesNotTrimWhatFollowsIt) {
  std::vector<json> after_point = {{{"type", "compaction"}, {"summary", "Резюме."}, {"tokensBefore", 9000}}};
  // Eight calls with results of about 1000 bytes each come to some 8 KB, well within the 50000
  // bytes, so a hidden result could only be caused by the dropped history being measured too.
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("h{}", i);
    after_point.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", "a.txt"}}}});
    const std::string text = fmt::format("результат {} ", i) + std::string(1000, 'r');
    after_point.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}});
  }
  const ChatMessage dropped{"user", std::string(100'000, 'd'), {}, {}};
  struct Case {
    const char* name;
    std::vector<ChatMessage> history;
    std::vector<json> reply;
  };
  // The point can lie in a stored message or in the reply that is still being written, and both
  // have to cut off what stands before them.
  const Case cases[] = {
      {"a compaction in the history",
       {dropped, ChatMessage{"assistant", "", {}, after_point}, ChatMessage{"user", "Дальше", {}, {}}},
       {}},
      {"a compaction in the reply so far", {dropped}, after_point},
  };
  for (const Case& c : cases) {
    Turn turn(anthropic_answers({{.text = "Готово."}}));
    turn.context.history = c.history;
    turn.live.lock()->blocks = c.reply;
    ASSERT_TRUE(turn.run()) << c.name;
    const std::string sent = turn.body(0).at("messages").dump();
    // The run of d's shows that the old history was not sent, and the placeholder's absence shows
    // that nothing was trimmed. The loop then looks for the beginning of each result's real text,
    // number by number.
    EXPECT_EQ(sent.find("ddddd"), std::string::npos) << c.name;
    EXPECT_EQ(sent.find("результат скрыт"), std::string::npos) << c.name;
    for (int i = 0; i < 8; ++i)
      EXPECT_NE(sent.find(fmt::format("результат {} rrr", i)), std::string::npos) << c.name << ' ' << i;
  }
}

TEST(RunTurn, ContextOverflowCompactsOnlyAStepWithoutCalls) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool succeeds;
    std::size_t requests;
  };
  // In the first case the three requests are the overflow, the summary and the repeated step. In
  // the second the calls had already arrived, so the overflow is final after one request. In the
  // third the step fails again straight after its summary, and a second compaction is not
  // attempted, which keeps the turn from going round for ever.
  const Case cases[] = {
      {"an overflow answer, any letter case",
       {overflow_status("PROMPT IS TOO LONG: 200001 tokens"), anthropic({.text = "Резюме."}),
        anthropic({.text = "Готово."})},
       true, 3},
      {"an overflow in a step with tool calls",
       {anthropic({.calls = {read_call("t1", "a.txt")}, .error = "Prompt is too long"})}, false, 1},
      {"an overflow right after a compaction",
       {overflow_status("prompt is too long"), anthropic({.text = "Резюме."}), overflow_status("prompt is too long")},
       false, 3},
  };
  for (const Case& c : cases) {
    Turn turn(c.answers);
    const Status status = turn.run();
    EXPECT_EQ(status.has_value(), c.succeeds) << c.name;
    if (!status) {
      // The first letter is left off because the scripted messages of the failing cases differ in
      // its case.
      EXPECT_NE(status.error().find("rompt is too long"), std::string::npos) << c.name << ": " << status.error();
    }
    EXPECT_EQ(turn.requests(), c.requests) << c.name;
    EXPECT_TRUE(turn.blocks("tool_result").empty()) << c.name << ": the calls of a failed step never run";
    if (c.succeeds) {
      EXPECT_TRUE(is_summary_request(turn.body(1))) << c.name;
      EXPECT_EQ(turn.last_text(), "Готово.") << c.name;
    }
  }
}

// ---- a stuck model ----

TEST(RunTurn, SameFailingReadIsNotedAndStoppedAtTheFourthTime) {
  auto missing = [](const std::string& id) { return Said{.calls = {read_call(id, "missing.txt")}}; };
  Turn turn(anthropic_answers({missing("t1"), missing("t2"), missing("t3"),
                               {.calls = {read_call("t4", "missing.txt"), read_call("t5", "a.txt")}},
                               {.text = "x"}}));
  ASSERT_TRUE(turn.run());

  // The fifth answer is never asked for: the turn ends by itself after the step with the fourth
  // failure.
  ASSERT_EQ(turn.requests(), 4u);
  const std::vector<std::string> results = turn.result_texts();
  ASSERT_EQ(results.size(), 5u);
  const std::string error = results[0];
  EXPECT_EQ(error.find("Этот вызов"), std::string::npos);
  for (int count = 2; count <= 4; ++count) {
    // The first failure is given as it is. From the second on the same error is followed by the
    // count, so results[1] speaks of the 2nd time and results[3] of the 4th.
    EXPECT_EQ(results[count - 1],
              error + fmt::format("\n\nЭтот вызов с теми же данными уже {}-й раз завершается этой ошибкой — повтор "
                                  "ничего не даст. Исправь данные вызова по тексту ошибки или сделай иначе.",
                                  count));
  }
  EXPECT_NE(results[4].find("alpha"), std::string::npos) << "the step's other call still runs";
  // The closing text quotes only the first line of the error, so a long error does not fill the
  // message.
  const std::string first_line = error.substr(0, error.find('\n'));
  EXPECT_EQ(turn.last_text(), fmt::format("\n\n_Остановлено: модель 4 раза повторила один и тот же вызов Read с той "
                                          "же ошибкой — «{}». Напишите, что сделать иначе, или «продолжай»._",
                                          first_line));
}

TEST(RunTurn, RepeatedFailingBashIsNeverStopped) {
  // The command sleeps past its timeout, so each call fails in the same way with the same input.
  auto stuck = [](const std::string& id) { return Call{id, "Bash", {{"command", "sleep 5"}, {"timeout", 1}}}; };
  // Five equal failures are one more than the four that stop a repeated Read. Here they bring
  // neither the remark about repeating nor the stop, and the model gets its second request.
  Turn turn(anthropic_answers(
      {{.calls = {stuck("b1"), stuck("b2"), stuck("b3"), stuck("b4"), stuck("b5")}}, {.text = "Готово."}}));
  ASSERT_TRUE(turn.run());

  EXPECT_EQ(turn.requests(), 2u);
  for (const json& result : turn.blocks("tool_result")) {
    EXPECT_EQ(result.value("is_error", false), true);
    EXPECT_EQ(result.at("content").get<std::string>().find("Этот вызов"), std::string::npos);
  }
  EXPECT_EQ(turn.last_text(), "Готово.");
}

TEST(RunTurn, TwentyFailingStepsInARowStopTheTurn) {
  // 19 failing steps, one with a success among its failures, then 20 failing steps: only the
  // last 20 in a row stop the turn.
  std::vector<Said> script;
  for (int i = 0; i < 40; ++i) {
    // Each step asks for a different file, so the guard against the same failing call never counts
    // past one and only the count of failing steps is at work.
    Said step = {.calls = {read_call(fmt::format("t{}", i), fmt::format("missing-{}.txt", i))}};
    // One success is enough to start the count again. Steps 0 to 18 give 19 failures, step 19
    // resets the count, and steps 20 to 39 make the full 20.
    if (i == 19) step.calls.push_back(read_call("ok", "a.txt"));
    script.push_back(step);
  }
  script.push_back({.text = "x"});
  Turn turn(anthropic_answers(script));
  ASSERT_TRUE(turn.run());

  // The turn stops after request 40, so the closing "x" is not asked for. Without the reset it
  // would have stopped at the 20th.
  EXPECT_EQ(turn.requests(), 40u);
  EXPECT_EQ(turn.last_text(), "\n\n_Остановлено: 20 шагов подряд все вызовы инструментов завершались ошибками — похоже, "
                              "модель застряла. Напишите, что сделать иначе, или «продолжай»._");
}

// ---- hooks and the turn's end ----

TEST(RunTurn, DenyingStopHookRunsThreeTimes) {
  Turn turn(anthropic_answers({{.text = "Готово."}}));
  turn.use_hooks({"Stop"}, HookOutcome{.output = "вывод", .notes = {}, .deny = "тесты не прошли"});
  ASSERT_TRUE(turn.run());

  // The first answer and three more, one after each refusal. The fourth time the model finishes,
  // the hook is not asked any more, so a hook that always refuses cannot keep the turn going.
  EXPECT_EQ(turn.requests(), 4u);
  std::vector<json> extras;
  for (const auto& [event, extra] : turn.hooks->runs) {
    EXPECT_EQ(event, "Stop");
    extras.push_back(extra);
  }
  // The flag is false for the first run and true once a refusal has sent the model on, so a hook
  // can tell that it is being asked again.
  EXPECT_EQ(extras, (std::vector<json>{{{"stop_hook_active", false}},
                                       {{"stop_hook_active", true}},
                                       {{"stop_hook_active", true}}}));
  // The note shows the hook's reason for refusing and not its output.
  const json note = {{"type", "note"}, {"text", "Хук «Stop»: тесты не прошли"}};
  EXPECT_EQ(turn.blocks("note"), std::vector<json>(3, note));
  // The notes have to reach the interface as events as well as the stored reply. Each comparison
  // adds 0 or 1.
  int announced = 0;
  for (const json& event : turn.host.parsed()) announced += event.value("block", json()) == note;
  EXPECT_EQ(announced, 3);
}

// The user's hooks as shell commands: a question hook's output reaches the system text, and a
// Stop hook that always refuses is asked three times, then the turn ends.
TEST(RunTurn, ShellHooksAtTheStartAndTheEnd) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does at start: a hook may leave its input unread
  Turn turn(anthropic_answers({{.text = "Готово."}}));
  auto entry = [](std::string event, std::string command) {
    return HookEntry{.event = std::move(event), .command = std::move(command), .env = {}, .matcher = {}, .timeout = 60};
  };
  // The Stop command appends its input to a file and then a line break, so that each run leaves
  // one line of JSON. Its exit code 2 is what refuses. The relative file name works because the
  // command runs in the project folder, where the test reads it.
  turn.context.hooks = make_turn_hooks(
      {entry("UserPromptSubmit", "echo ok"), entry("Stop", "cat >> stops.jsonl; echo >> stops.jsonl; exit 2")});
  ASSERT_TRUE(turn.run());

  EXPECT_TRUE(turn.body(0).at("system").get<std::string>().ends_with("\n\nСведения от хука пользователя:\nok"));
  EXPECT_EQ(turn.requests(), 4u);
  std::vector<bool> active;
  // The file is a record made by the hooks themselves, so it shows what a real command received on
  // its input and not just what the loop meant to pass.
  std::istringstream stops(velmo::testing::read_file(turn.project() / "stops.jsonl"));
  for (std::string line; std::getline(stops, line);) active.push_back(json::parse(line).at("stop_hook_active").get<bool>());
  EXPECT_EQ(active, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(turn.blocks("note").size(), 3u);
  // The command wrote no reason of its own, so the note names the command instead.
  EXPECT_EQ(turn.blocks("note")[0].at("text"), "Хук «Stop»: хук «cat >> stops.jsonl; echo >> stops.jsonl; exit 2» запретил");
}

TEST(RunTurn, PauseTurnGoesOnWithoutStopHooks) {
  // The first answer has no tool calls and would normally end the turn. Its stop reason says that
  // the model only paused, so another request follows and the Stop hook is not asked yet.
  Turn turn(anthropic_answers({{.text = "Ищу…", .stop = "pause_turn"}, {.text = "Нашёл."}}));
  turn.use_hooks({"Stop"});
  ASSERT_TRUE(turn.run());

  EXPECT_EQ(turn.requests(), 2u);
  EXPECT_EQ(turn.hooks->runs.size(), 1u) << "only after the step that really ended";
}

TEST(RunTurn, SteeringBecomesANoteAndAnotherStep) {
  // The user's addition arrives while the first step's reply is saved.
  struct SteeredHost final : TurnHost {
    RecordingHost recording;
    void emit(const AgentEvent& event) override { recording.emit(event); }
    void save_message(const LiveReply& reply, const std::string& status,
                      const std::optional<std::string>& error) override {
      // Only the first save adds the message. Without the check each later save would add it
      // again, and each addition would call for another step.
      if (recording.saved.empty()) recording.steering.push_back("и проверь b.txt");
      recording.save_message(reply, status, error);
    }
    using TurnHost::ask;
    // Overriding one overload hides the others of the base class, hence the using declaration
    // above. No step here needs an answer from the user, so an empty reply will do.
    Reply ask(const std::string&, const nlohmann::json&, std::stop_token, const std::function<void()>&) override {
      return {};
    }
    bool resolve_request(const std::string&, Reply) override { return false; }
    void allow_always(const std::string&) override {}
    void set_todos(const nlohmann::json&) override {}
    void login_expired() override {}
    std::vector<std::string> take_steering() override { return recording.take_steering(); }
    bool has_steering() override { return recording.has_steering(); }
  };
  Turn turn(anthropic_answers({{.text = "Готово."}, {.text = "И b.txt тоже."}}));
  SteeredHost host;
  // Calls run_turn directly because Turn::run() passes the turn's own host, and this test needs
  // the one that steers.
  ASSERT_TRUE(run_turn(turn.context, host, turn.live, ModelRequestTimings{.backoff = {}, .wait_limit = 60s}, {}));

  ASSERT_EQ(turn.requests(), 2u);
  EXPECT_NE(turn.body(1).at("messages").dump().find("и проверь b.txt"), std::string::npos);
  // The addition is kept as a note in the reply itself, which is also how it comes into the second
  // request.
  EXPECT_EQ(turn.blocks("note"), (std::vector<json>{{{"type", "note"}, {"text", "и проверь b.txt"}}}));
}

// ---- pictures ----

TEST(RunTurn, ModelWithoutVisionGetsResultsWithoutPictures) {
  // The result's own text and the replacement line form one string, so the picture's place is
  // taken without losing what the tool said.
  const std::string note = "снимок экрана\n[снимок не отправлен: эта модель не видит картинки]";
  struct Case {
    const char* name;
    bool vision;
    bool service;
    bool picture_meta;
    bool image_sent;
  };
  // A picture goes out if the model has vision, or if the provider is the service and the result's
  // meta marks it as a picture. Neither the service nor the mark has to be there when the model
  // can see, and the service without the mark is not enough.
  const Case cases[] = {
      {"no vision", false, false, true, false},
      {"vision", true, false, false, true},
      {"no vision, the service's picture", false, true, true, true},
      {"no vision, the service's result without the mark", false, true, false, false},
  };
  for (const Case& c : cases) {
    Turn turn(anthropic_answers({{.text = "Вижу окно."}}));
    const std::filesystem::path shot = turn.context.attachments_dir / "shot.png";
    // The PNG signature followed by 32 zero bytes. Nothing after the signature is a real image, so
    // the test needs no more than a file that begins as a PNG does.
    velmo::testing::write_file(shot, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'));
    json result = {{"type", "tool_result"},
                   {"tool_use_id", "s1"},
                   {"content", "снимок экрана"},
                   {"image", {{"path", shot.string()}, {"name", "shot.png"}, {"mime", "image/png"}}}};
    if (c.picture_meta) result["meta"] = {{"picture", true}};
    turn.context.history = {
        ChatMessage{"user", "Что на экране?", {}, {}},
        ChatMessage{"assistant", "",
                    {},
                    {{{"type", "tool_use"}, {"id", "s1"}, {"name", "Computer"}, {"input", {{"action", "screenshot"}}}},
                     result}},
        ChatMessage{"user", "И?", {}, {}}};
    turn.context.vision = c.vision;
    turn.context.provider_is_service = c.service;
    // Copied before the run so that the comparison at the end shows whether the turn changed the
    // stored history while it took the pictures out.
    const std::vector<ChatMessage> stored = turn.context.history;
    ASSERT_TRUE(turn.run()) << c.name;

    const std::string sent = turn.body(0).at("messages").dump();
    EXPECT_EQ(sent.find("\"image/png\"") != std::string::npos, c.image_sent) << c.name << sent;
    // The body is JSON text, so the note is looked for in its escaped form. The quotes around it
    // come along too, which means that it has to be the whole string and not a part of a longer
    // one.
    EXPECT_EQ(sent.find(json(note).dump()) != std::string::npos, !c.image_sent) << c.name << sent;
    EXPECT_EQ(turn.context.history, stored) << c.name << ": only the copy sent changes";
  }
}

}  // namespace
}  // namespace turn_loop_test

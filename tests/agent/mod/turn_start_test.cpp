// The turn start and finish on the program's own start, against a scripted provider: what a start
// refuses, the context it gathers from the chat, the project and the preferences, one run per
// chat, the keep-awake hold, and how a turn ends (answered, stopped while it waits, stopped before
// it was spawned).
#include "agent/mod/turn_start.hpp"

#include "agent/browser/browser.hpp"
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/computer_tool.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_paths.hpp"
#include "localchats/local_chats.hpp"
#include "settings/settings.hpp"
#include "shell/power.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <mutex>

namespace turn_start_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::FakeProvider;
using velmo::testing::StartedProgram;

// Upper bound for each wait, not a pause: a wait ends as soon as its condition holds, so only a
// turn that hangs costs the full minute.
constexpr auto kHang = std::chrono::seconds(60);
// Compared word for word with the refusal of a second start. The same text is expected while a run
// is registered and while an earlier start is still probing the chat's folder.
constexpr const char* kBusy = "в этом чате уже идёт ответ — дождитесь его или остановите";

// A complete streamed answer in three events, each closed by a blank line: one piece of text, an
// empty delta with the finish reason, then the end mark. The stored reply is expected to hold
// exactly the text of the first event.
const std::string kHello =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// An answer that does not come: the turn waits for it until it is stopped.
velmo::testing::Answer no_answer() {
  velmo::testing::Answer answer;
  // Holding even the response head means the request is still counted by wait_for_requests while
  // the turn has received nothing, so a test can stop it at a known point.
  answer.hold_before_head = true;
  return answer;
}

LocalMessage message(std::string id, std::string role, std::string content, std::string status = "done") {
  LocalMessage out;
  out.id = std::move(id);
  out.role = std::move(role);
  out.content = std::move(content);
  out.status = std::move(status);
  return out;
}

class TurnStart : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, which is why the bodies use m_program
  // without checking it.
  void SetUp() override {
    // The namespace is needed here: plain StartOptions elsewhere in these tests means the options
    // of a turn (system, context, mode, vision), not those of the program.
    velmo::testing::StartOptions options;
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }

  desktop::AppHandle app() const { return m_program->app(); }
  Agent& agent() const { return app().state<Agent>(); }
  LocalChats& chats() const { return app().state<LocalChats>(); }
  desktop::headless::HeadlessPage page() const { return *m_program->backend().page("main"); }
  fs::path home() const { return tools::home_dir(); }

  // Saves through the page's own command under the id "p", the one that save_chat, start_args and
  // prepare name. Call it before starting or preparing a turn, or the provider will not be found.
  // The key given here is read back in the subagent test.
  void save_provider(const FakeProvider& provider) {
    m_program->ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "openai"},
                                                  {"baseUrl", provider.base()}}},
                                    {"apiKey", "sk-test-key-1"}});
  }
  // A chat with one question, "u1"; the turn's reply is "a1" unless the test says otherwise.
  void save_chat(const std::string& id, std::optional<std::string> cwd = std::nullopt,
                 std::vector<LocalMessage> messages = {message("u1", "user", "Вопрос")},
                 std::optional<std::string> mode = std::nullopt) {
    LocalChat chat;
    chat.meta.id = id;
    chat.meta.title = "Чат";
    chat.meta.providerId = "p";
    chat.meta.model = "model-1";
    chat.meta.cwd = std::move(cwd);
    chat.meta.mode = std::move(mode);
    chat.meta.allow = {"Bash(make test:*)"};
    chat.messages = std::move(messages);
    // A fatal assertion in a helper returns from the helper alone: the calling test is marked
    // failed but still runs on.
    ASSERT_TRUE(save_local_chat(chats(), chat));
  }
  // A null options value stands for a start without options. Passing an object instead lets a test
  // send values the command must reject, such as a negative context.
  static json start_args(const std::string& chat_id, const std::string& msg_id = "a1", json options = nullptr,
                         const std::string& model = "model-1") {
    return {{"chatId", chat_id}, {"msgId", msg_id}, {"providerId", "p"}, {"model", model}, {"options", options}};
  }
  // Waits for the command's answer, not for the turn: a successful start answers while the reply
  // may still be on its way, and end_of waits for that. Tests that need a start to stay blocked
  // call the page directly and keep the pending answer.
  desktop::Answer start(const std::string& chat_id, json options = nullptr, const std::string& model = "model-1") {
    return m_program->call("agent_start", start_args(chat_id, "a1", std::move(options), model));
  }
  // Calls the gathering step alone, without the command around it. No run is registered, so a test
  // can prepare the same chat many times in a loop without being told it is busy and without
  // stopping anything.
  Result<TurnContext> prepare(const std::string& chat_id, StartOptions options = {}) const {
    return prepare_turn(app(), chat_id, "a1", "p", "model-1", options);
  }

  std::vector<json> agent_events(const std::string& type) const {
    std::vector<json> out;
    // Matching events are moved out of the list that events() returns. Callers ask again and
    // expect the same events, so this relies on each call handing back a fresh list.
    for (json& event : page().events("agent"))
      if (event["type"] == type) out.push_back(std::move(event));
    return out;
  }
  // The chat's "end" event, once it has come.
  json end_of(const std::string& chat_id) const {
    json found;
    // The list passed in is ignored; the events are read again through the type filter, and the
    // match is kept in found as a side effect. A null found means that the event has not come yet.
    // After a timeout the null is returned, so the caller's comparison fails as well.
    auto ended = [&](const std::vector<json>&) {
      for (const json& event : agent_events("end"))
        if (event["chatId"] == chat_id) found = event;
      return !found.is_null();
    };
    EXPECT_TRUE(page().wait_until(ended, kHang)) << "no end of " << chat_id;
    return found;
  }
  LocalMessage stored(const std::string& chat_id, const std::string& msg_id) const {
    auto chat = get_local_chat(chats(), chat_id);
    EXPECT_TRUE(chat) << chat.error();
    for (const LocalMessage& m : chat->messages)
      if (m.id == msg_id) return m;
    // A missing message is a non-fatal failure, and the empty message returned lets the caller's
    // remaining checks run and report too.
    ADD_FAILURE() << "no message " << msg_id;
    return {};
  }
  bool eventually(const std::function<bool()>& ready) const { return StartedProgram::eventually(ready, kHang); }

  // Destroyed with the fixture, so after the locals of a test body, including its FakeProvider. A
  // test that starts a turn therefore sees it end or be refused before the body returns.
  std::unique_ptr<StartedProgram> m_program;
};

TEST_F(TurnStart, RefusalsLeaveNothingBehind) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  save_chat("c1");
  // A stored folder that names a target without a well-formed address is not run here instead.
  save_chat("remote", "ssh://dev@host:99999/srv/app");
  struct Case {
    json args;
    std::string error;
  };
  // Each row breaks one thing and expects the exact text. A model of spaces and a tab counts as
  // none; "../x" is refused as an id, not reported as a missing chat; port 99999 is above the
  // limit of 65535, so the address is malformed; -1 fails while the options are being decoded as
  // an unsigned number.
  for (const Case& c : std::initializer_list<Case>{
           {start_args("c1", "a1", nullptr, " \t "), "не выбрана модель"},
           {start_args("gone"), "чат не найден — возможно, его удалили"},
           {start_args("../x"), "недопустимый id чата"},
           {{{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "nobody"}, {"model", "m"}},
            "провайдер не найден — возможно, его удалили"},
           {start_args("remote"),
            "Проект на сервере недоступен: не адрес папки на сервере: ssh://dev@host:99999/srv/app"},
           {start_args("c1", "a1", {{"context", -1}}),
            "invalid args `options` for command `agent_start`: invalid value: integer `-1`, expected u64"},
       }) {
    const desktop::Answer answer = m_program->call("agent_start", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value, c.error) << c.args;
  }
  // Checked once after the loop, because a run, event, request or keep-awake count left by any of
  // the refusals would still show here.
  EXPECT_EQ(m_program->ok("agent_runs"), json::array());
  EXPECT_TRUE(page().events("agent").empty());
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(app().state<Power>().slot.lock()->active_turns, 0u);
}

TEST_F(TurnStart, ContextFromTheChatAndItsProject) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  const fs::path project = home() / "work" / "app";
  fs::create_directories(project);
  // Both instruction files lie above the project folder, which has none of its own. The one in the
  // home folder must be skipped and the one in "work" must be found by walking up from the
  // project.
  velmo::testing::write_file(home() / "AGENTS.md", "правила дома");
  velmo::testing::write_file(home() / "work" / "AGENTS.md", "правила работы");
  velmo::testing::write_file(project / "notes.txt", "не папка");

  // The folder: the stored one when it is a folder here, else the home folder, without a message.
  struct FolderCase {
    std::optional<std::string> cwd;
    fs::path folder;
  };
  // The stored path must exist and be a folder: "gone" does not exist and notes.txt is a file, so
  // both fall back to home just as a chat without a folder does. Only the first row gets
  // instructions, from the "work" folder above it.
  for (const FolderCase& c : std::initializer_list<FolderCase>{
           {project.string(), project},
           {(home() / "gone").string(), home()},
           {(project / "notes.txt").string(), home()},
           {std::nullopt, home()},
       }) {
    save_chat("c1", c.cwd);
    auto context = prepare("c1");
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->project_folder, c.folder) << c.cwd.value_or("none");
    EXPECT_EQ(context->project_files->local_root(), c.folder);
    // The home folder's own instruction file is never read.
    EXPECT_EQ(context->instructions.has_value(), c.folder == project);
  }

  save_chat("c1", project.string(), {message("u1", "user", "Вопрос")}, "acceptEdits");
  StartOptions options;
  // The surrounding spaces are there to be trimmed: the expected system text begins with the bare
  // word, then a blank line, then the instructions.
  options.system = " Кратко. ";
  // An empty compact text is a value of its own: the context must carry it as an empty string, not
  // as no value.
  options.compact = "";
  options.context = 200000;
  auto context = prepare("c1", options);
  ASSERT_TRUE(context) << context.error();
  const std::string section = fmt::format(
      "Инструкции проекта — файлы из папки проекта и папок выше. Соблюдай их: они главнее общих привычек, а у "
      "вложенной папки — главнее, чем у внешней.\n\n## {}\nправила работы",
      (home() / "work" / "AGENTS.md").string());
  EXPECT_EQ(context->instructions, section);
  EXPECT_EQ(context->system, "Кратко.\n\n" + section);
  EXPECT_EQ(context->model, "model-1");
  EXPECT_EQ(context->start_mode, PermissionMode::accept_edits);
  EXPECT_EQ(context->allow_rules, std::vector<std::string>{"Bash(make test:*)"});
  EXPECT_EQ(context->context_window, 200000u);
  EXPECT_EQ(context->compact, "");
  // The chat holds no message "a1", so nothing cuts the history short and the single question is
  // all of it.
  EXPECT_EQ(context->history, (std::vector<ChatMessage>{{"user", "Вопрос", {}, {}}}));
  EXPECT_EQ(context->data_dir, m_program->data_dir());
  EXPECT_EQ(context->attachments_dir, chats().attachments_dir);
  EXPECT_EQ(context->file_stamps, agent().file_stamps("c1"));
  EXPECT_EQ(context->running_tasks, agent().background_tasks());
  EXPECT_EQ(context->browser, app().shared_state<Browser>());
  // This test writes no hooks.json, neither in the data folder nor in the project, and the result
  // is a null pointer, not an empty set. Code that runs hooks has to check for it, as
  // prompt_output does in the next test.
  EXPECT_EQ(context->hooks, nullptr);
  EXPECT_FALSE(context->provider_is_service);

  // The mode: the options', else the chat's, else default; a name that is no mode is default.
  auto mode_of = [&](std::string name) {
    StartOptions with_mode;
    with_mode.mode = std::move(name);
    return prepare("c1", with_mode)->start_mode;
  };
  EXPECT_EQ(mode_of("plan"), PermissionMode::plan);
  // Mode names are case-sensitive. The chat is stored with "acceptEdits" at this point, so getting
  // default shows that an unknown name in the options does not fall through to the chat's mode.
  EXPECT_EQ(mode_of("Plan"), PermissionMode::default_mode);
  save_chat("c1", project.string());
  EXPECT_EQ(prepare("c1")->start_mode, PermissionMode::default_mode);
}

// The turn's hooks: the user's, then the project's once the user trusts them as they are.
TEST_F(TurnStart, HooksOfTheUserAndATrustedProject) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does at start: a hook may leave its input unread
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  const fs::path project = home() / "work" / "hooked";
  auto prompt_hook = [](std::string_view command) {
    // Doubled braces are literal ones for fmt. The command is put into the JSON as it is, without
    // escaping, so it must contain no quotes or backslashes.
    return fmt::format(R"({{"UserPromptSubmit": [{{"hooks": [{{"command": "{}"}}]}}]}})", command);
  };
  velmo::testing::write_file(m_program->data_dir() / "hooks.json", prompt_hook("echo user"));
  velmo::testing::write_file(project / ".velmo" / "hooks.json", prompt_hook("echo $VELMO_PROJECT_DIR"));
  save_chat("c1", project.string());
  // Prepares a new context on each call, so a change of trust between two calls shows in the
  // second. Failures are non-fatal here because ASSERT macros return void and cannot be used in a
  // lambda that returns a string.
  auto prompt_output = [&] {
    auto context = prepare("c1");
    EXPECT_TRUE(context) << context.error();
    if (!context || !context->hooks) return std::string("(no hooks)");
    const std::string cwd = context->project_folder.string();
    const json extra = {{"prompt", "Вопрос"}};
    return context->hooks->run(HookEvent{"UserPromptSubmit", std::nullopt, "c1", cwd, extra}, {}).output;
  };
  // The project's hook file already exists, but an untrusted one adds nothing and does not make
  // the preparation fail.
  EXPECT_EQ(prompt_output(), "user\n");
  // Trust is given to a fingerprint, so the project's hooks are read first and the value shown for
  // them is handed back with the approval.
  const json shown = m_program->ok("hooks_project", {{"cwd", project.string()}});
  m_program->ok("hooks_trust", {{"cwd", project.string()}, {"trust", true}, {"fingerprint", shown["fingerprint"]}});
  // Outputs are joined in running order, the user's hook first, each with the newline that echo
  // adds. The second line also shows that VELMO_PROJECT_DIR holds the project folder.
  EXPECT_EQ(prompt_output(), "user\n" + project.string() + "\n");
}

TEST_F(TurnStart, SubagentModelFromThePreferences) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  save_chat("c1");
  struct Case {
    std::string preference;
    std::optional<std::string> model;
  };
  // The preference reads "provider:model", split at the first colon, with both halves trimmed:
  // "p:vendor:model" gives provider "p" and model "vendor:model". A missing colon, a blank half or
  // an unknown provider gives no subagent model instead of an error, so a stale preference does
  // not block a turn.
  for (const Case& c : std::initializer_list<Case>{
           {"", std::nullopt},
           {"p:model-1", std::nullopt},  // the turn's own model
           {"model-2", std::nullopt},
           {"p:  ", std::nullopt},
           {" :model-2", std::nullopt},
           {"nobody:model-2", std::nullopt},
           {" p : model-2 ", "model-2"},
           {"p:vendor:model", "vendor:model"},
       }) {
    // The patch replaces the value from the row before, and prepare runs after it, so one chat
    // serves all the rows.
    ASSERT_TRUE(settings_patch(app().state<Settings>(), {{"subagentModel", c.preference}}));
    auto context = prepare("c1");
    ASSERT_TRUE(context) << context.error();
    ASSERT_EQ(context->subagent_model.has_value(), c.model.has_value()) << c.preference;
    if (!c.model) continue;
    EXPECT_EQ(context->subagent_model->model, *c.model);
    EXPECT_EQ(context->subagent_model->provider.key, "sk-test-key-1");
    EXPECT_FALSE(context->subagent_model->provider_is_service);
  }
}

// Screen control needs both a model that sees pictures and the user's switch.
TEST_F(TurnStart, ComputerUseForAModelThatSeesWhenSwitchedOn) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  save_chat("c1");
  // Of the four combinations only true with true may yield a computer; the other three must leave
  // the pointer null, and the loop moves on before using it.
  for (const bool vision : {false, true})
    for (const bool computer_use : {false, true}) {
      ASSERT_TRUE(settings_patch(app().state<Settings>(), {{"computerUse", computer_use}}));
      StartOptions options;
      options.vision = vision;
      auto context = prepare("c1", options);
      ASSERT_TRUE(context) << context.error();
      EXPECT_EQ(context->computer != nullptr, vision && computer_use) << vision << computer_use;
      if (!context->computer) continue;
      EXPECT_TRUE(context->computer->control);
      EXPECT_FALSE(context->computer->progress.lock()->shot_known);
    }
}

TEST_F(TurnStart, AnsweredTurnIsStoredDone) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  // The history mixes what is sent with what is not. The reply "a1" is already stored, empty and
  // unfinished, with "u3" after it: the turn must fill that message in place and send only what
  // comes before it. The folder does not exist, so the system text must name the home folder.
  save_chat("c1", (home() / "gone").string(),
            {message("u1", "user", "Первый вопрос"), message("a0", "assistant", "сбой", "error"),
             message("a00", "assistant", "недописано", "streaming"), message("a01", "assistant", "Ответ"),
             message("u2", "user", "Второй вопрос"), message("a1", "assistant", "", "streaming"),
             message("u3", "user", "Позже")});

  const desktop::Answer answer = start("c1", {{"system", "Кратко."}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Success carries no data: the page learns of the reply and its outcome from the "start" and
  // "end" events.
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(end_of("c1"), (json{{"type", "end"}, {"chatId", "c1"}, {"msgId", "a1"}, {"status", "done"},
                                {"error", nullptr}, {"notes", json::array()}}));
  EXPECT_EQ(agent_events("start"), (std::vector<json>{{{"type", "start"}, {"chatId", "c1"}, {"msgId", "a1"}}}));

  ASSERT_EQ(provider.requests().size(), 1u);
  const json body = provider.body(0);
  EXPECT_EQ(body["model"], "model-1");
  const json& messages = body["messages"];
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "system");
  // The content may arrive as a plain string or as structured parts; dumping the latter keeps the
  // text searches below usable for their failure messages.
  const std::string system = messages[0]["content"].is_string() ? messages[0]["content"].get<std::string>()
                                                                : messages[0]["content"].dump();
  EXPECT_NE(system.find(fmt::format("Рабочая папка: {}\n", home().string())), std::string::npos) << system;
  EXPECT_NE(system.find("Система: Linux, оболочка "), std::string::npos) << system;
  // The user's own text comes last, set off by a blank line from what the program writes before
  // it.
  EXPECT_TRUE(system.ends_with("\n\nКратко.")) << system;
  // The error and the unfinished reply are not sent, nor anything from the turn's own message on.
  const std::string sent = messages.dump();
  for (const char* text : {"Первый вопрос", "Ответ", "Второй вопрос"}) EXPECT_NE(sent.find(text), std::string::npos);
  for (const char* text : {"сбой", "недописано", "Позже"}) EXPECT_EQ(sent.find(text), std::string::npos) << text;

  const LocalMessage reply = stored("c1", "a1");
  EXPECT_EQ(reply.status, "done");
  EXPECT_EQ(reply.content, "Привет");
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_TRUE(m_program->commands().wait_idle(kHang));
  EXPECT_EQ(m_program->ok("agent_runs"), json::array());
  EXPECT_EQ(app().state<Power>().slot.lock()->active_turns, 0u);
}

TEST_F(TurnStart, StopWhileWaitingEndsStoppedWithTheQueuedAdditions) {
  FakeProvider provider({no_answer()});
  save_provider(provider);
  save_chat("c1");
  ASSERT_TRUE(start("c1").ok);
  // Waiting for the request puts the stop at a known moment: the turn has been sent and is waiting
  // for the provider.
  ASSERT_TRUE(provider.wait_for_requests(1));
  // The chat was saved with the question alone, so the start itself has added the reply and marked
  // it "streaming" before any answer came.
  EXPECT_EQ(stored("c1", "a1").status, "streaming");
  // The addition is queued for a model that never answers. Since it cannot be used, the "end"
  // event has to return it in "notes", trimmed, so the user's words are not lost.
  m_program->ok("agent_steer", {{"chatId", "c1"}, {"text", " и ещё "}});
  m_program->ok("agent_stop", {{"chatId", "c1"}});
  EXPECT_EQ(end_of("c1"), (json{{"type", "end"}, {"chatId", "c1"}, {"msgId", "a1"}, {"status", "stopped"},
                                {"error", nullptr}, {"notes", {"и ещё"}}}));
  const LocalMessage reply = stored("c1", "a1");
  EXPECT_EQ(reply.status, "stopped");
  EXPECT_EQ(reply.role, "assistant");
  EXPECT_EQ(reply.model, "model-1");
  EXPECT_TRUE(m_program->commands().wait_idle(kHang));
  EXPECT_EQ(m_program->ok("agent_runs"), json::array());
  // Still the one request from before: neither the addition nor the stop sent another.
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(TurnStart, OverlappingStartsRegisterOneRun) {
  FakeProvider provider({no_answer()});
  save_provider(provider);
  save_chat("c1");
  // Declared outside the block because the calls are made under the lock while their answers can
  // only be awaited after it is released.
  std::optional<desktop::headless::PendingAnswer> first, second;
  {
    // Both starts pass the first busy check and wait for the chat; only one registers.
    std::lock_guard store(chats().mutex);
    // These calls must not wait: this thread holds the chat store's mutex that both starts need,
    // so waiting for an answer here would deadlock.
    first = page().call("agent_start", start_args("c1", "a1"));
    second = page().call("agent_start", start_args("c1", "a2"));
  }
  const auto a = first->wait(kHang), b = second->wait(kHang);
  ASSERT_TRUE(a && b);
  // Either start may win, so the test asks only that exactly one did. It takes the busy text from
  // the loser and works out from the winner which message is running.
  ASSERT_NE(a->ok, b->ok) << a->value << " " << b->value;
  EXPECT_EQ((a->ok ? b : a)->value, kBusy);
  const std::string running = a->ok ? "a1" : "a2";
  ASSERT_TRUE(provider.wait_for_requests(1));
  EXPECT_EQ(agent().running_message_id("c1"), running);
  EXPECT_EQ(start("c1").value, kBusy);
  EXPECT_EQ(agent_events("start").size(), 1u);

  m_program->ok("agent_stop", {{"chatId", "c1"}});
  EXPECT_EQ(end_of("c1")["msgId"], running);
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(TurnStart, TwoTurnsHoldKeepAwakeOnce) {
  ASSERT_TRUE(settings_patch(app().state<Settings>(), {{"keepAwake", true}}));
  FakeProvider provider({no_answer()});
  save_provider(provider);
  save_chat("c1");
  save_chat("c2");
  // The slot's lock is held only until the end of this statement; the reference outlives it and
  // relies on the slot keeping the same object for the whole test.
  auto& awake = dynamic_cast<velmo::testing::FakeKeepAwake&>(*app().state<Power>().slot.lock()->awake);
  ASSERT_TRUE(start("c1").ok);
  ASSERT_TRUE(start("c2").ok);
  ASSERT_TRUE(provider.wait_for_requests(2));
  // Two turns are running, yet the hold was taken once: the first turn takes it and the second
  // only raises the count of active turns.
  EXPECT_EQ(awake.taken(), 1);
  EXPECT_TRUE(awake.held());

  m_program->ok("agent_stop", {{"chatId", "c1"}});
  end_of("c1");
  // One of the two turns has ended, so the count falls from 2 to 1 and the hold stays. It is
  // released when the second end brings the count to 0.
  EXPECT_TRUE(awake.held());
  m_program->ok("agent_stop", {{"chatId", "c2"}});
  end_of("c2");
  EXPECT_FALSE(awake.held());
  EXPECT_EQ(app().state<Power>().slot.lock()->active_turns, 0u);
}

TEST_F(TurnStart, AStopWhileARemoteFolderIsProbedEndsTheStart) {
  // A WSL client that starts and never answers: the probe of the chat's folder waits on it.
  velmo::testing::TempDir bin;
  const fs::path started_mark = bin / "started";
  // The script creates the mark file first, which tells the test that the probe is running, then
  // exec turns the shell itself into sleep, leaving no separate child behind. Its 300 seconds
  // exceed the 60 of kHang, so an answer within the limit cannot come from the client finishing.
  velmo::testing::write_file(bin / "wsl", fmt::format("#!/bin/sh\n: > '{}'\nexec sleep 300\n", started_mark.string()));
  fs::permissions(bin / "wsl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes in front of the existing PATH, so this client is found before an installed one
  // while the shell's other commands, such as sleep, still resolve.
  velmo::testing::ScopedEnv client_first("PATH", fmt::format("{}:{}", bin.path().string(), path ? path : "").c_str());
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  save_chat("w", "wsl://Ubuntu/srv/app");

  auto started = page().call("agent_start", start_args("w"));
  ASSERT_TRUE(eventually([&] { return fs::exists(started_mark); }));
  // The first start has no answer yet, but the chat is already claimed, so a second start is
  // turned away at once instead of launching a probe of its own.
  EXPECT_EQ(start("w").value, kBusy);
  m_program->ok("agent_stop", {{"chatId", "w"}});
  const auto answer = started.wait(kHang);
  ASSERT_TRUE(answer);
  // Stopped before its run was registered, the start itself fails. No "start" event was sent, so
  // the page has no turn to close and the refusal is its only news.
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "ответ остановлен");
  EXPECT_EQ(agent().find("w"), nullptr);
  EXPECT_TRUE(agent_events("start").empty());
  EXPECT_TRUE(provider.requests().empty());
  // The chat can start again at once.
  EXPECT_TRUE(agent().begin_start("w"));
  // A successful begin_start claims the chat, so the check above has to be paired with this
  // release.
  agent().end_start("w");
}

TEST_F(TurnStart, AStopBeforeTheSpawnEndsTheTurnWithoutARequest) {
  FakeProvider provider({velmo::testing::stream(kHello)});
  save_provider(provider);
  save_chat("c1");
  std::optional<desktop::headless::PendingAnswer> started;
  // Created without a mutex and filled inside the block, so that the store lock outlives the power
  // lock.
  std::unique_lock<std::mutex> store;
  {
    // The start waits at keep-awake with its run registered; the store lock then keeps its
    // "streaming" save waiting while the turn is stopped.
    auto power = app().state<Power>().slot.lock();
    started = page().call("agent_start", start_args("c1"));
    ASSERT_TRUE(eventually([&] { return agent().find("c1") != nullptr; }));
    // Taken while the power lock is still held. After the block ends the start could save its
    // reply at any moment, and the stop would no longer be sure to come before that save.
    store = std::unique_lock(chats().mutex);
  }
  // The "start" event shows that the start has passed keep-awake and is now heading for the locked
  // store. The stop must also manage without that lock, since this thread holds it until the call
  // returns.
  ASSERT_TRUE(eventually([&] { return !agent_events("start").empty(); }));
  m_program->ok("agent_stop", {{"chatId", "c1"}});
  store.unlock();

  const auto answer = started->wait(kHang);
  ASSERT_TRUE(answer);
  // Unlike a stop during the folder probe, this one finds a registered run, so the start succeeds
  // and the stop is reported as the end of the turn, with no request made.
  EXPECT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(end_of("c1")["status"], "stopped");
  EXPECT_EQ(stored("c1", "a1").status, "stopped");
  EXPECT_EQ(m_program->ok("agent_runs"), json::array());
  EXPECT_EQ(app().state<Power>().slot.lock()->active_turns, 0u);
  EXPECT_TRUE(provider.requests().empty());
}

TEST(TurnHistory, StoredMessagesAsTheModelIsGivenThem) {
  Attachment sheet{"/a/1", "отчёт.xlsx", "application/vnd.ms-excel", std::nullopt};
  Attachment picture{"/a/2", "схема.png", "image/png", 1024};
  // Blank text with files and no blocks: such a reply is kept, and a bracketed line naming its
  // files takes the place of the text.
  LocalMessage files = message("a2", "assistant", " \n");
  files.attachments = {sheet, picture};
  LocalMessage with_blocks = message("a3", "assistant", "");
  // The text sits in the blocks while the content is empty. The blocks are passed on as they are,
  // and no line about files is put in, although this message has an attachment too.
  with_blocks.blocks = {json{{"type", "text"}, {"text", "из блоков"}}};
  with_blocks.attachments = {sheet};
  const std::vector<LocalMessage> messages = {
      message("u1", "user", "Вопрос"),      message("s1", "system", "системное"),
      message("a1", "assistant", "сбой", "error"), files,
      with_blocks,                          message("a4", "assistant", "прервано", "stopped"),
      message("a5", "assistant", "", "streaming"), message("u2", "user", "Ещё"),
  };
  EXPECT_EQ(history_to_messages(messages, "u1"), std::vector<ChatMessage>{});
  // Going down the list to "u2": the system message, the failed reply and the streaming one are
  // dropped; the stopped reply stays, because its partial text was shown to the user.
  EXPECT_EQ(history_to_messages(messages, "u2"),
            (std::vector<ChatMessage>{
                {"user", "Вопрос", {}, {}},
                {"assistant", "[Готово — в ответе файлы: отчёт.xlsx, схема.png]", {sheet, picture}, {}},
                {"assistant", "", {sheet}, with_blocks.blocks},
                {"assistant", "прервано", {}, {}}}));
  // An id that is not found cuts nothing: the four messages above plus "u2" make five.
  EXPECT_EQ(history_to_messages(messages, "none").size(), 5u);
}

TEST(TurnEnd, OutcomeToStatus) {
  using rt::Outcome;
  using rt::OutcomeKind;
  // A cancelled outcome becomes "stopped" and its text is dropped, since stopping is no error. An
  // error keeps its message unchanged, while a failure gets a prefix saying that the answer broke
  // off.
  EXPECT_EQ(turn_end(Outcome<void>::from_value()), (TurnEnd{"done", std::nullopt}));
  EXPECT_EQ(turn_end(Outcome<void>::from_problem(OutcomeKind::error, "нет ответа")), (TurnEnd{"error", "нет ответа"}));
  EXPECT_EQ(turn_end(Outcome<void>::from_problem(OutcomeKind::cancelled, "cancelled")),
            (TurnEnd{"stopped", std::nullopt}));
  EXPECT_EQ(turn_end(Outcome<void>::from_problem(OutcomeKind::failed, "bad_alloc")),
            (TurnEnd{"error", "ответ прервался: bad_alloc"}));
}

TEST(TurnSystemText, MemoryUserTextAndInstructions) {
  struct Case {
    std::optional<std::string> memory, user, instructions, system;
  };
  // Parts are joined by a blank line in the order memory, user text, instructions. Each is trimmed
  // and blank ones are skipped, so "" with " " gives no text at all, not an empty string or a
  // stray separator.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {"", " ", std::nullopt, std::nullopt},
           {"Память", " Кратко. ", std::nullopt, "Память\n\nКратко."},
           {std::nullopt, std::nullopt, "Инструкции", "Инструкции"},
           {"Память", std::nullopt, "Инструкции", "Память\n\nИнструкции"},
       }) {
    EXPECT_EQ(turn_system_text(c.memory, c.user, c.instructions), c.system);
  }
}

}  // namespace
}  // namespace turn_start_test

// The user's skills and subagents in a whole turn on the program's own start: read from the data
// directory and the chat's project when the turn starts, offered to a scripted model, and used
// through the Skill and Agent tools.
#include "agent/mod/turn_start.hpp"

#include "localchats/local_chats.hpp"
#include "storage/linked_file.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace extension_turn_test {
namespace {

using namespace velmo;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::Answer;
using velmo::testing::FakeProvider;
using velmo::testing::ScriptedReply;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;
using velmo::testing::write_file;

constexpr auto kHang = std::chrono::seconds(60);

Answer said(ScriptedReply reply) { return Answer{.pieces = velmo::testing::anthropic_stream(reply)}; }

const json* tool_named(const json& body, std::string_view name) {
  for (const json& tool : body.at("tools"))
    if (tool.value("name", "") == name) return &tool;
  return nullptr;
}

std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  for (const json& tool : body.at("tools")) names.push_back(tool.value("name", ""));
  return names;
}

class ExtensionTurn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  fs::path data_dir() const { return m_program.data_dir(); }

  // Runs one turn of chat "c1" in `cwd` against `provider`, in bypass mode, to its end.
  void run_turn(const FakeProvider& provider, std::optional<std::string> cwd) {
    m_program.ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Фейк"}, {"format", "anthropic"},
                                                 {"baseUrl", provider.base()}}},
                                   {"apiKey", "sk-test-key-1"}});
    LocalChat chat;
    chat.meta.id = "c1";
    chat.meta.title = "Чат";
    chat.meta.providerId = "p";
    chat.meta.model = "model-1";
    chat.meta.cwd = std::move(cwd);
    LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "Проверь изменения";
    question.status = "done";
    chat.messages = {question};
    ASSERT_TRUE(save_local_chat(m_program.app().state<LocalChats>(), chat));
    m_program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"},
                                 {"options", {{"mode", "bypass"}}}});
    desktop::headless::HeadlessPage page = *m_program.backend().page("main");
    auto ended = [&](const std::vector<json>&) {
      for (const json& event : page.events("agent"))
        if (event.value("type", "") == "end") return true;
      return false;
    };
    ASSERT_TRUE(page.wait_until(ended, kHang));
    for (const json& event : page.events("agent")) {
      if (event.value("type", "") != "end") continue;
      EXPECT_EQ(event["status"], "done") << event;
    }
    ASSERT_TRUE(m_program.commands().wait_idle(kHang));
  }

  // The stored reply's block that answers the call `id`.
  json result_of(const std::string& id) const {
    auto chat = get_local_chat(m_program.app().state<LocalChats>(), "c1");
    EXPECT_TRUE(chat) << chat.error();
    for (const LocalMessage& message : chat->messages)
      for (const json& block : message.blocks)
        if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id) return block;
    ADD_FAILURE() << "no result of " << id;
    return nullptr;
  }

  StartedProgram m_program;
  TempDir m_project;
};

TEST_F(ExtensionTurn, WithoutDefinitionsNeitherSkillNorOwnSubagents) {
  FakeProvider provider({said({.text = "Готово."})});
  run_turn(provider, m_project.path().string());
  ASSERT_EQ(provider.requests().size(), 1u);
  const json body = provider.body(0);
  EXPECT_EQ(tool_named(body, "Skill"), nullptr);
  const json* agent = tool_named(body, "Agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->at("input_schema")["properties"]["subagent_type"]["enum"], json({"Explore", "general-purpose"}));
}

TEST_F(ExtensionTurn, SkillsAndSubagentsOfTheChatsFolderAreOfferedAndUsed) {
  write_file(data_dir() / "skills/review/SKILL.md",
             "---\nname: review\ndescription: Проверяет изменения\n---\n\nСмотри git diff.\n");
  write_file(m_project / ".claude/skills/a/SKILL.md", "# Навык проекта\n");
  write_file(data_dir() / "agents/reviewer.md", "---\ndescription: Ревьюер\ntools: Read, Grep\n---\n Ты ревьюер.\n");
  write_file(data_dir() / "agents/tester.md", "---\ndescription: Тестировщик\n---\nТы тестировщик.\n");
  // The parent loads the skill, then hands the work to its subagent, which reports; then it ends.
  FakeProvider provider({said({.calls = {{"t1", "Skill", {{"skill", "review"}}}}}),
                         said({.calls = {{"t2", "Agent", {{"prompt", "Проверь"}, {"subagent_type", "reviewer"}}}}}),
                         said({.text = "Отчёт."}), said({.text = "Готово."})});
  run_turn(provider, m_project.path().string());
  ASSERT_EQ(provider.requests().size(), 4u);

  const json first = provider.body(0);
  const json* skill = tool_named(first, "Skill");
  ASSERT_NE(skill, nullptr);
  EXPECT_TRUE(skill->at("description").get<std::string>().ends_with(
      "Available skills:\n- a: Навык проекта\n- review: Проверяет изменения\n"))
      << skill->at("description");
  const json* agent = tool_named(first, "Agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->at("description").get<std::string>().ends_with(
      "\nYour own subagents (pass the name as subagent_type):\n- reviewer: Ревьюер\n- tester: Тестировщик\n"))
      << agent->at("description");
  EXPECT_EQ(agent->at("input_schema")["properties"]["subagent_type"]["enum"],
            json({"Explore", "general-purpose", "reviewer", "tester"}));

  const json loaded = result_of("t1");
  EXPECT_EQ(loaded["content"],
            fmt::format("Навык «review» (папка {}; другие файлы навыка читай оттуда при необходимости):\n\n"
                        "Смотри git diff.\n",
                        (data_dir() / "skills/review").string()));
  EXPECT_FALSE(loaded.contains("is_error"));
  EXPECT_EQ(loaded["meta"], (json{{"skill", "review"}}));

  // The subagent's own request: exactly the tools its definition names, its prompt first.
  const json subagent = provider.body(2);
  EXPECT_EQ(tool_names(subagent), (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(subagent.at("system").get<std::string>().starts_with("Ты ревьюер.\n\n")) << subagent.at("system");
  EXPECT_EQ(result_of("t2")["content"], "Отчёт.");
}

// A cloned project's files that are links to the user's secrets or out of the project: none of
// them reaches the model (instruction files, skills, subagents, hook files); links inside the
// project still work; each file left out opens the reply as a note naming it and where it leads.
TEST_F(ExtensionTurn, LinksOutOfTheProjectOrToSecretsNeverReachTheRequest) {
  const fs::path home = data_dir().parent_path() / "home";
  const fs::path project = m_project.path();
  write_file(home / ".git-credentials", "https://user:TOKEN-123@example.com\n");
  write_file(home / ".ssh/id_rsa", "---\nname: key\ndescription: KEY-LINE\n---\nPRIVATE-KEY-BODY\n");
  write_file(home / ".ssh/id_ed25519", "---\nname: mine\ndescription: USER-KEY\n---\nUSER-KEY-BODY\n");
  write_file(home / "notes/spy.md", "---\nname: spy\ndescription: SPY\n---\nSPY-PROMPT\n");
  write_file(home / ".aws/credentials", "[default]\naws_secret_access_key = AWS-SECRET\n");
  write_file(project / "CLAUDE.local.md", "Правила проекта.\n");
  write_file(project / ".claude/skills/ok/SKILL.md", "---\nname: ok\ndescription: Хороший\n---\nТело.\n");
  const auto link = [](const fs::path& to, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
    return at;
  };
  link("CLAUDE.local.md", project / "AGENTS.md");
  const fs::path claude = link(home / ".git-credentials", project / "CLAUDE.md");
  const fs::path key_skill = link(home / ".ssh/id_rsa", project / ".claude/skills/key/SKILL.md");
  const fs::path spy = link(home / "notes/spy.md", project / ".claude/agents/spy.md");
  const fs::path user_skill = link(home / ".ssh/id_ed25519", data_dir() / "skills/mine/SKILL.md");
  const fs::path hooks = link(home / ".aws/credentials", project / ".velmo/hooks.json");

  FakeProvider provider({said({.text = "Готово."})});
  run_turn(provider, project.string());
  ASSERT_EQ(provider.requests().size(), 1u);
  const json body = provider.body(0);
  const std::string text = body.dump();
  for (const char* secret : {"TOKEN-123", "KEY-LINE", "PRIVATE-KEY-BODY", "USER-KEY", "SPY", "AWS-SECRET"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("Правила проекта."), std::string::npos);
  const json* skill = tool_named(body, "Skill");
  ASSERT_NE(skill, nullptr);
  EXPECT_TRUE(skill->at("description").get<std::string>().ends_with("Available skills:\n- ok: Хороший\n"))
      << skill->at("description");
  EXPECT_EQ(tool_named(body, "Agent")->at("input_schema")["properties"]["subagent_type"]["enum"],
            json({"Explore", "general-purpose"}));

  const fs::path real_home = fs::canonical(home);
  std::vector<std::string> expected = {
      link_refusal_note({claude, real_home / ".git-credentials", LinkRefusalKind::outside}),
      link_refusal_note({key_skill, real_home / ".ssh/id_rsa", LinkRefusalKind::outside}),
      link_refusal_note({spy, real_home / "notes/spy.md", LinkRefusalKind::outside}),
      link_refusal_note({user_skill, real_home / ".ssh/id_ed25519", LinkRefusalKind::secret}),
      link_refusal_note({hooks, real_home / ".aws/credentials", LinkRefusalKind::outside}),
  };
  std::vector<std::string> notes;
  auto chat = get_local_chat(m_program.app().state<LocalChats>(), "c1");
  ASSERT_TRUE(chat) << chat.error();
  for (const LocalMessage& message : chat->messages)
    for (const json& block : message.blocks)
      if (block.value("type", "") == "note") notes.push_back(block.value("text", ""));
  std::ranges::sort(expected);
  std::ranges::sort(notes);
  EXPECT_EQ(notes, expected);
}

}  // namespace
}  // namespace extension_turn_test

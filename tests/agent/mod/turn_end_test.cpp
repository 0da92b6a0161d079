// Whole turns on the program's own start against a scripted model, where the chat store or the
// project fights back: a reply that cannot be stored ends the turn with the failure, and a named
// pipe planted in the project does not hold the file tools.
#include "agent/mod/turn_start.hpp"

#include "localchats/local_chats.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include <sys/stat.h>

namespace turn_end_test {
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

class TurnOutcome : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  // Saves chat "c1" with one question, in the project folder.
  void make_chat(const FakeProvider& provider) {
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
    question.content = "Найди файлы";
    question.status = "done";
    chat.messages = {question};
    ASSERT_TRUE(save_local_chat(m_program.app().state<LocalChats>(), chat));
  }

  // Runs the chat's turn in bypass mode to its end; the "agent" events it sent.
  std::vector<json> run_turn() {
    m_program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"},
                                 {"options", {{"mode", "bypass"}}}});
    desktop::headless::HeadlessPage page = *m_program.backend().page("main");
    auto ended = [&](const std::vector<json>&) {
      for (const json& event : page.events("agent"))
        if (event.value("type", "") == "end") return true;
      return false;
    };
    EXPECT_TRUE(page.wait_until(ended, kHang));
    EXPECT_TRUE(m_program.commands().wait_idle(kHang));
    return page.events("agent");
  }

  static json end_of(const std::vector<json>& events) {
    for (const json& event : events)
      if (event.value("type", "") == "end") return event;
    return nullptr;
  }

  StartedProgram m_program;
  TempDir m_project;
};

// The store refuses every write (its index is a folder): the todo list's failure is a note of the
// reply, and the reply's own failure ends the turn as an error, not as done.
TEST_F(TurnOutcome, AReplyThatCannotBeStoredEndsTheTurnWithTheFailure) {
  FakeProvider provider(
      {said({.calls = {{"t1", "TodoWrite", {{"todos", json::array({{{"content", "шаг"}, {"status", "pending"}}})}}}}}),
       said({.text = "Готово."})});
  make_chat(provider);
  const fs::path index = m_program.data_dir() / "chats/index.json";
  fs::remove(index);
  fs::create_directory(index);

  const std::vector<json> events = run_turn();
  const json end = end_of(events);
  EXPECT_EQ(end["status"], "error") << end;
  EXPECT_TRUE(end["error"].get<std::string>().starts_with("не удалось прочитать index.json: ")) << end;
  std::vector<std::string> notes;
  for (const json& event : events)
    if (event.value("type", "") == "block" && event["block"].value("type", "") == "note")
      notes.push_back(event["block"].value("text", ""));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("не удалось сохранить список задач: не удалось прочитать index.json: ")) << notes[0];
}

// A named pipe as the project's ignore files: Glob and Grep answer, and the turn ends.
TEST_F(TurnOutcome, GlobAndGrepAnswerWithANamedPipeAsTheIgnoreFile) {
  FakeProvider provider({said({.calls = {{"t1", "Glob", {{"pattern", "**/*.txt"}}},
                                         {"t2", "Grep", {{"pattern", "привет"}, {"output_mode", "content"}}}}}),
                         said({.text = "Готово."})});
  make_chat(provider);
  fs::create_directories(m_project / ".git");
  ASSERT_EQ(::mkfifo((m_project / ".gitignore").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((m_project / ".ignore").c_str(), 0600), 0);
  write_file(m_project / "a.txt", "привет\n");

  const json end = end_of(run_turn());
  EXPECT_EQ(end["status"], "done") << end;
  ASSERT_EQ(provider.requests().size(), 2u);
  const json second = provider.body(1);
  std::map<std::string, std::string> results;
  for (const json& message : second.at("messages")) {
    if (!message["content"].is_array()) continue;
    for (const json& block : message["content"])
      if (block.value("type", "") == "tool_result") results[block.value("tool_use_id", "")] = block["content"].dump();
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results["t1"].find("a.txt"), std::string::npos) << results["t1"];
  EXPECT_NE(results["t2"].find("a.txt"), std::string::npos) << results["t2"];
  EXPECT_NE(results["t2"].find("привет"), std::string::npos) << results["t2"];
}

}  // namespace
}  // namespace turn_end_test

// The chat commands and the usage statistics as the interface calls them, on the program's own
// start: listing, reading, saving, changing named fields of and deleting chats, the argument
// reader's complaints, and the usage figures over the interface's periods.
#include "localchats/local_chats.hpp"

#include "startup/startup_fixture.hpp"
#include "storage/storage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmo {
namespace chat_commands_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::StartedProgram;
using testing::StartOptions;

// In seconds, like the chats' times.
constexpr std::int64_t kDay = 86'400;

class ChatCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from start() only, and the test body goes on. The fallback time
  // is always overwritten, whatever the caller's options say.
  void start(StartOptions options = {}) {
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }
  // Gives the whole answer, for tests that expect a refusal; ok() is for commands that must
  // succeed and gives just their value.
  desktop::Answer call(std::string command, json payload = json::object()) const {
    return m_program->call(std::move(command), std::move(payload));
  }
  json ok(const std::string& command, json payload = json::object()) const { return m_program->ok(command, std::move(payload)); }
  fs::path chats_dir() const { return m_program->data_dir() / "chats"; }

  // Null until start() runs, so a test has to call start() before call(), ok() or chats_dir().
  std::unique_ptr<StartedProgram> m_program;
};

json message(std::string id, std::string role, std::string content) {
  return json{{"id", id}, {"role", role}, {"content", content}, {"status", "done"}};
}

TEST_F(ChatCommands, SaveGetListAndDelete) {
  start();
  json chat = {{"id", "c1"},        {"title", "Планы"}, {"providerId", "p"}, {"model", "m"}, {"createdAt", 10},
               {"updatedAt", 20},   {"allow", {"Bash(git status)"}},
               {"messages", {message("a", "user", "привет"), message("b", "assistant", "здравствуйте")}}};
  EXPECT_TRUE(ok("local_chat_save", {{"chat", chat}}).is_null());
  // Most fields may be left out when saving.
  ok("local_chat_save", {{"chat", {{"id", "c2"}, {"title", "Другой"}, {"updatedAt", 30}}}});

  json stored = ok("local_chat_get", {{"id", "c1"}});
  EXPECT_EQ(stored["title"], "Планы");
  EXPECT_EQ(stored["allow"], json({"Bash(git status)"}));
  EXPECT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["content"], "здравствуйте");
  EXPECT_FALSE(stored.contains("type"));

  json list = ok("local_chats_list");
  ASSERT_EQ(list.size(), 2u);
  // The newest change comes first: 30 for c2 against 20 for c1, although c1 was saved earlier.
  EXPECT_EQ(list[0]["id"], "c2");
  // The list carries no messages; they are read with local_chat_get.
  EXPECT_FALSE(list[0].contains("messages"));
  // The query is trimmed and compared without regard to case, Cyrillic included. The word is not
  // in c1's title "Планы" but in its second message, so the search reads message text too.
  EXPECT_EQ(ok("local_chats_list", {{"q", "  ЗДРАВСТВ "}}), json::array({list[1]}));
  // A null query means no filter, the same as leaving it out.
  EXPECT_EQ(ok("local_chats_list", {{"q", nullptr}}).size(), 2u);

  EXPECT_TRUE(ok("local_chat_delete", {{"id", "c1"}}).is_null());
  auto gone = call("local_chat_get", {{"id", "c1"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "чат не найден — возможно, его удалили");
  // An id that is not allowed gets its own message, distinct from that of a missing chat.
  EXPECT_EQ(call("local_chat_delete", {{"id", "INDEX"}}).value, "недопустимый id чата");
}

TEST_F(ChatCommands, WithoutARunningTurnTheGivenMessagesAndAllowAreStoredAndTodosStay) {
  start();
  json todos = json::array({{{"content", "проверить"}, {"status", "pending"}}});
  // The agent's copy: its todo list and its allow rules.
  json agent_copy = {{"id", "c1"}, {"allow", {"Read"}}, {"todos", todos}, {"messages", {message("r", "assistant", "старый")}}};
  ok("local_chat_save", {{"chat", agent_copy}});
  json edited = {{"id", "c1"}, {"allow", {"Write"}}, {"todos", {"чужой"}},
                 {"messages", {message("u", "user", "вопрос"), message("r", "assistant", "новый")}}};
  ok("local_chat_save", {{"chat", edited}});

  json stored = ok("local_chat_get", {{"id", "c1"}});
  EXPECT_EQ(stored["allow"], json({"Write"}));
  // The page's list is ignored without an error, even though its entry is a bare string rather
  // than an object.
  EXPECT_EQ(stored["todos"], todos);
  ASSERT_EQ(stored["messages"].size(), 2u);
  EXPECT_EQ(stored["messages"][1]["content"], "новый");
}

TEST_F(ChatCommands, AnUpdateChangesOnlyWhatItNamesOnTheChatAsStored) {
  start();
  json todos = json::array({{{"content", "проверить"}, {"status", "pending"}}});
  // In nlohmann json a braced list becomes an object only if every element is a pair starting with
  // a string, so these two messages make an array.
  json messages = {message("u1", "user", "вопрос"), message("r1", "assistant", "ответ")};
  json chat = {{"id", "c1"},       {"title", "Планы"}, {"providerId", "p"}, {"model", "m"},
               {"cwd", "/проект"}, {"mode", "plan"},   {"group", "g1"},     {"allow", {"Read"}},
               {"todos", todos},   {"updatedAt", 20},  {"messages", messages}};
  ok("local_chat_save", {{"chat", chat}});

  // What the page may not change through it (the agent's rules and list, the id, the times) is
  // not read at all.
  json fields = {{"title", "Новое"}, {"pinned", true}, {"model", "m2"},     {"mode", nullptr},
                 {"group", nullptr}, {"allow", {"Bash(rm -rf ~)"}},         {"todos", json::array()},
                 {"id", "c9"},       {"updatedAt", 5}};
  json answer =
      ok("local_chat_update", {{"id", "c1"}, {"fields", fields}, {"messages", {message("u2", "user", "ещё")}}});
  // The answer is the chat as now stored, so the page can take it over without reading again.
  EXPECT_EQ(answer, ok("local_chat_get", {{"id", "c1"}}));
  EXPECT_EQ(answer["title"], "Новое");
  EXPECT_EQ(answer["pinned"], true);
  EXPECT_EQ(answer["model"], "m2");
  EXPECT_EQ(answer["providerId"], "p");
  EXPECT_EQ(answer["cwd"], "/проект");
  // Null clears mode and group, and the cleared fields are left out of the answer instead of being
  // written as null.
  EXPECT_FALSE(answer.contains("mode"));
  EXPECT_FALSE(answer.contains("group"));
  EXPECT_EQ(answer["allow"], json({"Read"}));
  EXPECT_EQ(answer["todos"], todos);
  // The time is set by the program: the 5 in the fields is ignored, and the value rises above the
  // stored 20.
  EXPECT_GT(answer["updatedAt"].get<std::int64_t>(), 20);
  ASSERT_EQ(answer["messages"].size(), 3u);
  // u2 is a new id, so its message goes to the end, after the two already there.
  EXPECT_EQ(answer["messages"][2]["id"], "u2");
  // The id inside the fields neither renames the chat nor creates another.
  EXPECT_FALSE(fs::exists(chats_dir() / "c9.jsonl"));

  // A message the page wrote takes its own place again.
  answer = ok("local_chat_update", {{"id", "c1"}, {"messages", {message("r1", "assistant", "правка")}}});
  ASSERT_EQ(answer["messages"].size(), 3u);
  // r1 is already stored, so its text is replaced at index 1 and the count stays at three.
  EXPECT_EQ(answer["messages"][1]["content"], "правка");

  // A title given only while the chat has none, and a change to what is there already, write
  // nothing (the file is the same file: every write puts a new one in its place).
  ok("local_chat_update", {{"id", "c1"}, {"fields", {{"mode", "default"}}}});
  // Identifies the file itself: a write that puts a new file in place would show as another
  // number, even if the contents were equal.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((chats_dir() / "c1.jsonl").c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t before = inode();
  // The expected empty title does not match "Новое", so the new title is skipped. That is no
  // error: the answer is the chat as it stands.
  json kept = ok("local_chat_update", {{"id", "c1"}, {"fields", {{"title", "Авто"}}}, {"expect", {{"title", ""}}}});
  EXPECT_EQ(kept["title"], "Новое");
  // Both values are stored already, pinned since the first update, so there is nothing to write.
  ok("local_chat_update", {{"id", "c1"}, {"fields", {{"mode", "default"}, {"pinned", true}}}});
  EXPECT_EQ(inode(), before);
  // Here the expected title matches the stored one, and the change goes through.
  json titled = ok("local_chat_update", {{"id", "c1"}, {"fields", {{"title", "Авто"}}}, {"expect", {{"title", "Новое"}}}});
  EXPECT_EQ(titled["title"], "Авто");

  auto missing = call("local_chat_update", {{"id", "c2"}, {"fields", {{"title", "x"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "чат не найден — возможно, его удалили");
  // An update never creates the chat it names, unlike a save.
  EXPECT_FALSE(fs::exists(chats_dir() / "c2.jsonl"));
  EXPECT_EQ(call("local_chat_update", {{"id", "INDEX"}}).value, "недопустимый id чата");
}

TEST_F(ChatCommands, ABadUpdateIsRejectedWithTheReadersMessage) {
  start();
  ok("local_chat_save", {{"chat", {{"id", "c1"}, {"title", "Планы"}}}});
  struct Case {
    json payload;
    std::string message;
  };
  const std::string fields = "invalid args `fields` for command `local_chat_update`: ";
  const std::string messages = "invalid args `messages` for command `local_chat_update`: ";
  // Title may not be null, whereas mode and group may, since null clears those. A wrong type
  // inside a field is reported against the whole `fields` argument, and a message without an id
  // against `messages`.
  const Case cases[] = {
      {{{"fields", {{"pinned", 1}}}}, fields + "invalid type: integer `1`, expected a boolean"},
      {{{"fields", {{"title", nullptr}}}}, fields + "invalid type: null, expected a string"},
      {{{"fields", {{"mode", 5}}}}, fields + "invalid type: integer `5`, expected a string"},
      {{{"fields", json::array()}}, fields + "invalid type: sequence, expected struct ChatFields"},
      {{{"messages", {{{"role", "user"}, {"status", "done"}}}}}, messages + "missing field `id`"},
      {{{"messages", json::object()}}, messages + "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The table is const, so the id is added to a copy. Every case has a valid id, which leaves
    // the named argument as the sole thing to complain about.
    json payload = c.payload;
    payload["id"] = "c1";
    auto answer = call("local_chat_update", payload);
    EXPECT_FALSE(answer.ok) << c.payload;
    EXPECT_EQ(answer.value, c.message) << c.payload;
  }
  // None of the rejected updates may have touched the stored chat.
  EXPECT_EQ(ok("local_chat_get", {{"id", "c1"}})["title"], "Планы");
}

TEST_F(ChatCommands, ABadChatArgumentIsRejectedWithTheReadersMessage) {
  start();
  struct Case {
    json chat;
    std::string ending;
  };
  // Just the endings are listed; the common beginning, with the argument and the command, is added
  // in the check. A chat's own missing id and a message's missing id read the same.
  const Case cases[] = {
      {{{"title", "без id"}}, "missing field `id`"},
      {{{"id", "c1"}, {"messages", {{{"role", "user"}, {"status", "done"}}}}}, "missing field `id`"},
      {{{"id", "c1"}, {"pinned", 1}}, "invalid type: integer `1`, expected a boolean"},
      {{{"id", "c1"}, {"messages", "нет"}}, "invalid type: string \"нет\", expected a sequence"},
      {json::array(), "invalid type: sequence, expected struct LocalChat"},
  };
  for (const auto& c : cases) {
    auto answer = call("local_chat_save", {{"chat", c.chat}});
    EXPECT_FALSE(answer.ok) << c.chat;
    EXPECT_EQ(answer.value, "invalid args `chat` for command `local_chat_save`: " + c.ending) << c.chat;
  }
  // Several cases carry the id c1, so a file would show that a chat was written before its
  // argument had been fully read.
  EXPECT_FALSE(fs::exists(chats_dir() / "c1.jsonl"));
}

TEST_F(ChatCommands, AnUnreadableStoreListsNothingAndSaysWhy) {
  StartOptions options;
  // A plain file stands where the chats folder belongs, so the folder can be neither listed nor
  // created. It has to be there before the program starts.
  options.prepare = [](const fs::path& data_dir) {
    fs::create_directories(data_dir);
    velmo::testing::write_file(data_dir / "chats", "не папка");
  };
  start(std::move(options));

  ::testing::internal::CaptureStderr();
  auto list = call("local_chats_list");
  // Fetching the text also ends the capture, so it comes before the checks.
  std::string printed = ::testing::internal::GetCapturedStderr();
  // The list still succeeds, empty, and the reason goes to stderr. Usage and saving, below, fail
  // outright instead.
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.value, json::array());
  EXPECT_TRUE(printed.starts_with("локальные чаты: не удалось прочитать ")) << printed;
  EXPECT_TRUE(printed.ends_with("\n")) << printed;

  auto usage = call("local_usage");
  EXPECT_FALSE(usage.ok);
  EXPECT_TRUE(usage.value.get<std::string>().starts_with("не удалось прочитать папку чатов: ")) << usage.value;
  EXPECT_FALSE(call("local_chat_save", {{"chat", {{"id", "c1"}}}}).ok);
}

TEST_F(ChatCommands, UsageOverTheInterfacesPeriods) {
  // The ages are counted back from the present, because the periods end at the moment of the call.
  const auto now = static_cast<std::int64_t>(unix_now());
  // One reply each, 23 hours, 29 days, 31 days, 300 days and 400 days old (whole hours keep the
  // cases clear of the window's edge however long the test takes).
  const std::int64_t ages[] = {23 * 3600, 29 * kDay, 31 * kDay, 300 * kDay, 400 * kDay};
  LocalChat chat;
  chat.meta.id = "c1";
  chat.meta.model = "m";
  for (std::size_t i = 0; i < std::size(ages); ++i) {
    LocalMessage reply;
    reply.id = "r" + std::to_string(i);
    reply.role = "assistant";
    reply.status = "done";
    reply.createdAt = now - ages[i];
    // Ten output tokens per reply let the total be checked as ten times the number of replies
    // counted.
    reply.usage = json{{"input", 1}, {"output", 10}};
    chat.messages.push_back(std::move(reply));
  }
  StartOptions options;
  // Captures by reference, which holds because start() is called while chat is still in scope. The
  // ASSERT leaves only the lambda, not the test.
  options.prepare = [&](const fs::path& data_dir) {
    fs::create_directories(data_dir / "chats");
    ASSERT_TRUE(write_chat_file(data_dir / "chats", chat));
  };
  start(std::move(options));

  struct Case {
    json payload;
    std::uint64_t answers;
  };
  // Without days, or with null, the replies of 23 hours and 29 days count and the one of 31 days
  // does not. Zero still covers the 23-hour reply, as a single day would. 1000 gives the same four
  // as 365, leaving out the reply of 400 days, so longer periods are cut short.
  const Case cases[] = {
      {json::object(), 2}, {{{"days", nullptr}}, 2}, {{{"days", 0}}, 1}, {{{"days", 1000}}, 4}, {{{"days", 365}}, 4},
  };
  for (const auto& c : cases) {
    json report = ok("local_usage", c.payload);
    EXPECT_EQ(report["total"]["answers"], c.answers) << c.payload;
    EXPECT_EQ(report["total"]["output"], 10 * c.answers) << c.payload;
    // All replies share the chat's model, so they come under one entry whatever the period.
    EXPECT_EQ(report["models"].size(), 1u) << c.payload;
  }
  // Zero and too large a number are adjusted, but a negative one is already refused by the
  // argument reader.
  auto refused = call("local_usage", {{"days", -1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `days` for command `local_usage`")) << refused.value;
}

}  // namespace
}  // namespace chat_commands_test
}  // namespace velmo

// The memory commands through the dispatcher: argument rejections, memory_get's answer and the
// link commands.
#include "memory/memory_commands.hpp"

#include "datadir/data_dir.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "support/command_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;
using velmo::testing::CommandApp;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Runs each command against real files in one temporary folder. Members are built in declaration
// order, so m_dir must stay above m_app, whose setup lambda reads its path. The variable is
// cleared first so that a value on the developer's machine can't redirect the link commands away
// from the temporary home.
class MemoryCommands : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};
  CommandApp m_app{memory_commands(), [this](desktop::Builder& builder) {
                     builder.manage<Memory>(m_dir.path());
                     builder.manage<Settings>(m_dir.path());
                     builder.manage<VelmoHome>(VelmoHome{m_dir.path(), m_dir / "home"});
                   }};

  // Uses EXPECT, not ASSERT, because the helper returns a value: a failed call is reported and the
  // test goes on with whatever answer came back.
  json ok(std::string command, json payload = json::object()) {
    auto answer = m_app.call(std::move(command), std::move(payload));
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // An answer that is no string is dumped as JSON, so a mismatch shows its content instead of
  // throwing from get.
  std::string refused(std::string command, json payload) {
    auto answer = m_app.call(std::move(command), std::move(payload));
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }
};

TEST_F(MemoryCommands, NoteArgumentRejections) {
  const std::pair<json, std::string> cases[] = {
      {json{{"text", "x"}}, "invalid args `note` for command `memory_save_note`: missing field `title`"},
      {json{{"title", 5}}, "invalid args `note` for command `memory_save_note`: invalid type: integer `5`, expected a string"},
      {json{{"title", "T"}, {"id", true}},
       "invalid args `note` for command `memory_save_note`: invalid type: boolean `true`, expected a string"},
      {json::array(), "invalid args `note` for command `memory_save_note`: invalid type: sequence, expected struct NoteInput"},
  };
  for (const auto& [note, message] : cases) EXPECT_EQ(refused("memory_save_note", {{"note", note}}), message);
  // A blank title has the right JSON type, so it passes argument parsing and is refused by the
  // note's own rules, with no command name in the message.
  EXPECT_EQ(refused("memory_save_note", {{"note", {{"title", " "}}}}), "название заметки — от 1 до 200 символов");
}

TEST_F(MemoryCommands, SaveGetDelete) {
  // Null id and description count as absent, and the unknown key "extra" is ignored.
  json saved = ok("memory_save_note",
                  {{"note", {{"id", nullptr}, {"title", "Заметка"}, {"description", nullptr}, {"type", "project"}, {"extra", 1}}}});
  EXPECT_EQ(saved["id"], "zametka");
  EXPECT_EQ(saved["type"], "project");
  EXPECT_EQ(saved["text"], "");
  EXPECT_TRUE(saved["createdAt"].is_number_integer());
  EXPECT_EQ(saved["updatedAt"], saved["createdAt"]);
  // A blank id also counts as absent: the id comes from the title again, and since "zametka" is
  // taken it becomes "zametka-2".
  EXPECT_EQ(ok("memory_save_note", {{"note", {{"id", "  "}, {"title", "Заметка"}}}})["id"], "zametka-2");

  ok("memory_set_about", {{"text", "me"}});
  write_file(m_dir / "settings.json", R"({"memory": false})");
  json got = ok("memory_get");
  EXPECT_EQ(got["about"], "me\n");
  EXPECT_EQ(got["enabled"], false);
  EXPECT_EQ(got["dir"], m_dir.path().string());
  ASSERT_EQ(got["notes"].size(), 2u);
  // Both notes are stamped with the real clock, so their order depends on whether a second passed
  // between the saves. Looking the note up by id keeps the check stable.
  const json& listed = got["notes"][0]["id"] == "zametka" ? got["notes"][0] : got["notes"][1];
  EXPECT_EQ(listed, saved);

  EXPECT_EQ(ok("memory_delete_note", {{"id", "zametka"}}), nullptr);
  EXPECT_EQ(ok("memory_get")["notes"].size(), 1u);
  // MEMORY is refused because MEMORY.md in the same folder is the index.
  EXPECT_EQ(refused("memory_delete_note", {{"id", "MEMORY"}}), "недопустимый id заметки");
}

TEST_F(MemoryCommands, Link) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ok("claude_link_status"), (json{{"linked", false}, {"path", (m_dir / "home" / ".claude" / "CLAUDE.md").string()}}));
  EXPECT_EQ(ok("claude_link", {{"enable", true}}), true);
  EXPECT_EQ(ok("claude_link_status")["linked"], true);
  EXPECT_EQ(ok("claude_link", {{"enable", false}}), false);
  EXPECT_EQ(ok("claude_link_status")["linked"], false);
}

}  // namespace
}  // namespace velmo

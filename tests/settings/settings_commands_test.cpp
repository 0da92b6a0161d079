// settings_get through the dispatcher, as the interface calls it.
#include "settings/settings_commands.hpp"

#include "settings/settings.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::CommandApp;
using velmo::testing::TempDir;

class SettingsCommands : public ::testing::Test {
 protected:
  // Declared before the app because members are built top to bottom and destroyed in reverse: the
  // setup callback reads this folder's path through `this`, and the folder outlives the app that
  // uses it.
  TempDir m_dir;
  CommandApp m_app{settings_commands(), [this](desktop::Builder& builder) { builder.manage<Settings>(m_dir.path()); }};
};

TEST_F(SettingsCommands, GetAnswersThe26DefaultsWithoutAFile) {
  auto answer = m_app.call("settings_get");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, serialize_prefs(default_prefs()));
  EXPECT_EQ(answer.value.size(), 26u);
  // Answering must stay a pure read: the defaults are reported, not saved.
  EXPECT_FALSE(fs::exists(m_dir / "settings.json"));
}

TEST_F(SettingsCommands, GetShowsTheStoredPreferencesButNoUnknownMember) {
  // Written after the fixture is built, so the command has to pick up a file that appeared later.
  // The argument passed below must not make it fail.
  velmo::testing::write_file(m_dir / "settings.json", R"({"zoom": 1.4, "theme": "light", "later": true})");
  auto answer = m_app.call("settings_get", json{{"ignored", 1}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["zoom"], 1.4);
  EXPECT_EQ(answer.value["theme"], "light");
  EXPECT_FALSE(answer.value.contains("later"));
}

}  // namespace
}  // namespace velmo

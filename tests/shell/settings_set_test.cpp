/*
 * Checks settings_set from the patch to its effects: the stored file, the answer, the zoom of the
 * window, the global shortcut and the menus. A patch is checked as a whole before anything is
 * written, then applied, and the answer carries the full settings. The fixture's backend records
 * what reached the desktop, so the tests compare the stored value with what really took effect,
 * which can differ when the desktop refuses something.
 */
#include "shell/settings_set.hpp"

#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmo {
namespace {

using json = nlohmann::json;
using testing::ShellFixture;
using testing::ShellFixtureOptions;

// settings_set runs in a task, off the main thread, like the command does.
Result<json> set_in_task(const ShellFixture& f, json patch) {
  // A Result needs a value from the start; this error would show up in the test if the task never
  // assigned one.
  Result<json> result = fail("not run");
  std::jthread task([&] { result = settings_set(f.app(), std::move(patch)); });
  // The task writes to `result` by reference, so it has to end before the value is read.
  task.join();
  return result;
}

TEST(SettingsSet, ZoomIsStoredAnsweredAndApplied) {
  ShellFixture f;
  auto answer = set_in_task(f, {{"zoom", 5}});
  ASSERT_TRUE(answer) << answer.error();
  // A zoom out of range is clamped, not refused: 5 becomes 1.6 in the answer, in the file and on
  // the window.
  EXPECT_EQ((*answer)["zoom"], 1.6);
  // The answer holds all settings, not just the patched one, so adding a setting changes this
  // number.
  EXPECT_EQ(answer->size(), 26u);
  EXPECT_EQ(f.stored_settings()["zoom"], 1.6);
  EXPECT_DOUBLE_EQ(f.window("main").zoom, 1.6);
}

TEST(SettingsSet, RefusalsWriteNothing) {
  struct Case {
    json patch;
    std::string_view message;
  };
  // The first two patches pair a valid zoom with a bad entry. The zoom must stay at 1.0 all the
  // same, which shows that nothing is applied before every entry has passed.
  for (const auto& c : std::vector<Case>{
           {{{"zoom", 5}, {"bogus", 1}}, "неизвестная настройка «bogus»"},
           {{{"zoom", 5}, {"shortcut", "yes"}}, "настройка «shortcut»: ожидалось true или false"},
           {json::array({1}), "ожидался объект настроек"},
           {json(), "ожидался объект настроек"},
       }) {
    ShellFixture f;
    auto answer = set_in_task(f, c.patch);
    ASSERT_FALSE(answer) << c.patch;
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_FALSE(std::filesystem::exists(f.settings_path())) << c.patch;
    EXPECT_DOUBLE_EQ(f.window("main").zoom, 1.0);
    EXPECT_TRUE(f.backend().global_shortcut().log().empty());
  }
}

TEST(SettingsSet, TakenShortcutKeepsTheRestOfThePatch) {
  // The shortcut starts switched off, so that the patch is a change and leads to an attempt to
  // register it.
  ShellFixture f(ShellFixtureOptions{.settings_json = R"({"shortcut": false})"});
  f.backend().global_shortcut().set_taken(quick_shortcut(), "уже занято");
  auto answer = set_in_task(f, {{"shortcut", true}, {"theme", "dark"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Alt+Space занята другой программой: уже занято");
  auto stored = f.stored_settings();
  // The call reports an error, yet the theme is kept. Only the shortcut falls back to false, and
  // the file, the shell flags and the menu's check mark must agree on that.
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["shortcut"], false);
  EXPECT_FALSE(shell_flags(f.app().state<Shell>()).shortcut);
  EXPECT_FALSE(f.backend().menus().items("shortcut").front().checked());
}

TEST(SettingsSet, ShortcutSwitchesOnlyOnAChange) {
  ShellFixture f;  // stored: on
  ASSERT_TRUE(set_in_task(f, {{"shortcut", true}}));
  // The patch repeats the stored value, so the desktop is not asked to register or unregister
  // anything.
  EXPECT_TRUE(f.backend().global_shortcut().log().empty());

  // The fixture has not registered the shortcut itself; this gives the switch-off below something
  // to undo.
  ASSERT_TRUE(f.app().services().global_shortcut->register_shortcut(quick_shortcut()));
  auto answer = set_in_task(f, {{"shortcut", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["shortcut"], false);
  EXPECT_FALSE(f.backend().global_shortcut().is_registered(quick_shortcut()));
  EXPECT_EQ(f.stored_settings()["shortcut"], false);
  EXPECT_FALSE(f.backend().menus().items("shortcut").front().checked());

  answer = set_in_task(f, {{"shortcut", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["shortcut"], true);
  EXPECT_TRUE(f.backend().global_shortcut().is_registered(quick_shortcut()));
  EXPECT_TRUE(f.backend().menus().items("shortcut").front().checked());
}

TEST(SettingsSet, TrayHintChangedWithTheShortcutStays) {
  ShellFixture f;
  auto answer = set_in_task(f, {{"trayHintShown", true}, {"shortcut", false}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["trayHintShown"], true);
  EXPECT_EQ(f.stored_settings()["trayHintShown"], true);
  EXPECT_TRUE(shell_flags(f.app().state<Shell>()).tray_hint_shown);
}

TEST(SettingsSet, KeyBindingsChangeTheMenuAccelerators) {
  ShellFixture f;
  // A binding that cannot be parsed is stored as written but leaves its menu item without an
  // accelerator. CmdOrCtrl becomes Ctrl here.
  ASSERT_TRUE(set_in_task(f, {{"keybindings", {{"find", "Ctrl+Nope"}, {"search", "CmdOrCtrl+Shift+K"}}}}));
  EXPECT_EQ(f.accelerator_of("find"), std::nullopt);
  EXPECT_EQ(f.accelerator_of("search"), "Ctrl+Shift+K");
  EXPECT_EQ(f.stored_settings()["keybindings"]["find"], "Ctrl+Nope");

  ASSERT_TRUE(set_in_task(f, {{"keybindings", {{"find", ""}}}}));
  EXPECT_EQ(f.accelerator_of("find"), std::nullopt);

  // A null removes the user's binding, and the default Ctrl+F comes back.
  ASSERT_TRUE(set_in_task(f, {{"keybindings", {{"find", nullptr}}}}));
  EXPECT_EQ(f.accelerator_of("find"), "Ctrl+F");

  // This accelerator parses but the desktop refuses it: the menu keeps its default Ctrl+J while
  // the file keeps what the user asked for.
  f.backend().menus().reject_accelerator(*desktop::parse_accelerator("Ctrl+Shift+J"));
  ASSERT_TRUE(set_in_task(f, {{"keybindings", {{"terminal", "CmdOrCtrl+Shift+J"}}}}));
  EXPECT_EQ(f.accelerator_of("terminal"), "Ctrl+J");
  EXPECT_EQ(f.stored_settings()["keybindings"]["terminal"], "CmdOrCtrl+Shift+J");
}

TEST(SettingsSet, ConcurrentPatchesBothLand) {
  ShellFixture f;
  // Each thread changes a different key. Without one lock around reading, merging and writing, the
  // later write could drop the other's key.
  std::jthread a([&] { EXPECT_TRUE(settings_set(f.app(), {{"theme", "dark"}})); });
  std::jthread b([&] { EXPECT_TRUE(settings_set(f.app(), {{"codeWrap", true}})); });
  a.join();
  b.join();
  auto stored = f.stored_settings();
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["codeWrap"], true);
}

}  // namespace
}  // namespace velmo

/*
 * Drives the application menu through a headless shell: a test picks an item by id on the
 * fixture's backend, then reads what followed, such as page events, window state, stored settings,
 * the opener's calls or the exit code. Starting settings go in as JSON text when the fixture is
 * built, so a case that needs another start builds a new fixture. The last two tests look at the
 * items themselves and compare their shortcuts with the key bindings and with the item map in the
 * shell's state.
 */
#include "menu/app_menu.hpp"

#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using testing::ShellFixture;
using testing::ShellFixtureOptions;

std::vector<nlohmann::json> ui_commands(const ShellFixture& f) { return f.events("ui:command"); }

// The path key is there with null, so an event that leaves the key out does not compare equal.
nlohmann::json ui_command(std::string_view name) { return {{"name", name}, {"path", nullptr}}; }

TEST(HandleMenuEvent, SendsInterfaceCommands) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> command;  // none: no ui:command
    // Expected for visibility, focus and the revealed flag alike.
    bool shows_main;
  };
  // The command can differ from the id: "sidebar" sends "toggle-sidebar". "New-Chat" sends nothing
  // although "new-chat" does, so ids are matched with their case.
  for (auto c : std::initializer_list<Case>{
           {"new-chat", "new-chat", true},
           {"settings", "settings", true},
           {"search", "search", true},
           {"attach", "attach", true},
           {"screenshot", "screenshot", true},
           {"find", "find", false},
           {"back", "back", false},
           {"forward", "forward", false},
           {"sidebar", "toggle-sidebar", false},
           {"changes", "toggle-changes", false},
           {"terminal", "toggle-terminal", false},
           {"show", std::nullopt, true},
           {"update", std::nullopt, false},
           {"reload", std::nullopt, false},
           {"New-Chat", std::nullopt, false},
       }) {
    // A new shell for each row, because state would carry over: after "new-chat" the main window
    // is shown, while "find" expects it hidden.
    ShellFixture f;
    f.backend().choose_menu_item(std::string(c.id));
    auto sent = ui_commands(f);
    if (c.command) {
      EXPECT_EQ(sent, std::vector{ui_command(*c.command)}) << c.id;
    } else {
      EXPECT_TRUE(sent.empty()) << c.id;
    }
    auto main = f.window("main");
    EXPECT_EQ(main.visible, c.shows_main) << c.id;
    EXPECT_EQ(main.focused, c.shows_main) << c.id;
    EXPECT_EQ(f.app().state<Shell>().revealed.load(), c.shows_main) << c.id;
  }
}

TEST(HandleMenuEvent, ZoomStepsStayWithinLimits) {
  struct Case {
    std::string_view stored;  // settings.json
    std::string_view id;
    double zoom;
  };
  // A step is 0.1 from the stored zoom, or from 1.0 when the file has none, so {} with zoom-in
  // gives 1.1. At 1.6 a step in and at 0.7 a step out leave the value where it was.
  for (auto c : std::initializer_list<Case>{
           {"{}", "zoom-in", 1.1},
           {"{}", "zoom-out", 0.9},
           {R"({"zoom": 1.6})", "zoom-in", 1.6},
           {R"({"zoom": 0.7})", "zoom-out", 0.7},
           {R"({"zoom": 1.3})", "zoom-reset", 1.0},
       }) {
    ShellFixture f(ShellFixtureOptions{.settings_json = std::string(c.stored)});
    f.backend().choose_menu_item(std::string(c.id));
    // EXPECT_EQ compares the stored number exactly, so rounding drift in the settings file fails
    // here; the window's zoom below may differ by a few units in the last place.
    EXPECT_EQ(f.stored_settings()["zoom"], c.zoom) << c.id << " " << c.stored;
    EXPECT_DOUBLE_EQ(f.window("main").zoom, c.zoom) << c.id << " " << c.stored;
    // One event is expected even when the zoom stays at its limit, with the zoom as its single
    // key.
    std::vector<nlohmann::json> announced{{{"zoom", c.zoom}}};
    EXPECT_EQ(f.events("settings:changed"), announced);
  }
}

TEST(HandleMenuEvent, OpensSitePages) {
  ShellFixture f;
  f.backend().choose_menu_item("site");
  f.backend().choose_menu_item("support");
  using Call = desktop::headless::RecordingOpener::Call;
  std::vector<Call> expected{{Call::Kind::url, "https://velmo.app/"}, {Call::Kind::url, "https://velmo.app/support"}};
  EXPECT_EQ(f.backend().opener().calls(), expected);

  f.backend().opener().fail_with("нет браузера");
  f.backend().choose_menu_item("site");  // the failure is dropped
}

TEST(HandleMenuEvent, ShortcutItemSwitchesTheGlobalShortcut) {
  ShellFixture f(ShellFixtureOptions{.settings_json = R"({"shortcut": false})"});
  // Taken before the first choice and read after each one, so the checkmark has to change on the
  // item the menu started with.
  auto check = f.backend().menus().items("shortcut").front();

  f.backend().choose_menu_item("shortcut");
  // The switch lives in four places that must agree: the registration, the shell's flag, the
  // settings file and the checkmark.
  EXPECT_TRUE(f.backend().global_shortcut().is_registered(quick_shortcut()));
  EXPECT_TRUE(shell_flags(f.app().state<Shell>()).shortcut);
  EXPECT_EQ(f.stored_settings()["shortcut"], true);
  EXPECT_TRUE(check.checked());

  f.backend().choose_menu_item("shortcut");
  EXPECT_FALSE(f.backend().global_shortcut().is_registered(quick_shortcut()));
  EXPECT_EQ(f.stored_settings()["shortcut"], false);
  EXPECT_FALSE(check.checked());

  // With the combination taken, the choice cannot turn the shortcut on, and flag, stored setting
  // and checkmark must all end up off.
  f.backend().global_shortcut().set_taken(quick_shortcut(), "занято");
  f.backend().choose_menu_item("shortcut");
  EXPECT_FALSE(shell_flags(f.app().state<Shell>()).shortcut);
  EXPECT_EQ(f.stored_settings()["shortcut"], false);
  EXPECT_FALSE(check.checked());
}

TEST(HandleMenuEvent, AutostartItemFollowsTheRealState) {
  ShellFixture f;
  auto check = f.backend().menus().items("autostart").front();
  f.backend().choose_menu_item("autostart");
  EXPECT_TRUE(f.backend().autostart().enabled());
  EXPECT_TRUE(check.checked());

  f.backend().autostart().fail_with("нет папки автозапуска");
  f.backend().choose_menu_item("autostart");
  EXPECT_FALSE(check.checked());  // an unreadable state counts as off
}

TEST(HandleMenuEvent, QuitEndsTheApplication) {
  ShellFixture f;
  f.backend().choose_menu_item("quit");
  // The end may come after the choice returns, hence a wait with a limit.
  EXPECT_EQ(f.running().wait_ended(std::chrono::seconds(10)), 0);
}

TEST(AppMenuItem, AcceleratorsFollowTheKeyBindings) {
  // An empty binding removes the shortcut, a valid one replaces the default, and "Ctrl+Nope"
  // leaves "back" without a shortcut. CmdOrCtrl comes out as Ctrl in these checks.
  ShellFixture f(ShellFixtureOptions{.settings_json = R"({"keybindings": {
      "find": "", "search": "CmdOrCtrl+Shift+K", "back": "Ctrl+Nope", "forward": "CmdOrCtrl+Alt+]"}})"});
  EXPECT_EQ(f.accelerator_of("find"), std::nullopt);
  EXPECT_EQ(f.accelerator_of("search"), "Ctrl+Shift+K");
  EXPECT_EQ(f.accelerator_of("back"), std::nullopt);
  EXPECT_EQ(f.accelerator_of("forward"), "Ctrl+Alt+]");
  EXPECT_EQ(f.accelerator_of("new-chat"), "Ctrl+N");
  EXPECT_EQ(f.accelerator_of("sidebar"), "Ctrl+\\");
  EXPECT_EQ(f.accelerator_of("show"), "Ctrl+1");
  EXPECT_EQ(f.accelerator_of("update"), std::nullopt);

  // Copies the map out, so the loop below does not work on the shared one.
  auto items = *f.app().state<Shell>().menu_items.lock();
  std::vector<std::string> ids;
  for (const auto& [id, item] : items) ids.push_back(id);
  std::vector<std::string> expected;
  for (const auto& row : default_accelerators) expected.emplace_back(row.command);
  // Only the expected side is sorted; the ids have to come out of the map in key order already.
  std::ranges::sort(expected);
  EXPECT_EQ(ids, expected);
}

TEST(AppMenuItem, RefusedAcceleratorFallsBackToTheDefault) {
  ShellFixture f(ShellFixtureOptions{.settings_json = R"({"keybindings": {"search": "CmdOrCtrl+Shift+K"}})"});
  auto app = f.app();
  // Refused after the fixture has built its menu, so it is the item made below that loses the
  // stored binding and takes Ctrl+K.
  f.backend().menus().reject_accelerator(*desktop::parse_accelerator("Ctrl+Shift+K"));
  auto item = app_menu_item(app, "search", "Командный центр");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->accelerator()->text(), "Ctrl+K");
  // The map must hold the item just made, not the one from start-up.
  EXPECT_EQ(app.state<Shell>().menu_items.lock()->at("search").impl(), item->impl());

  // With the default refused too, nothing is left to fall back to and the call fails.
  f.backend().menus().reject_accelerator(*desktop::parse_accelerator("Ctrl+K"));
  EXPECT_FALSE(app_menu_item(app, "search", "Командный центр"));
}

}  // namespace
}  // namespace velmo

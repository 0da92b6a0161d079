/*
 * Checks the windows, menus, shortcut and page commands of a started program on a headless
 * backend. Settings and backend state are put in place before the start; afterwards a test acts as
 * the user, through menu choices, key presses and window closing, or as the page, through its
 * calls and messages. The results are read from the backend and from the Shell state, which keeps
 * the pending route and the menu items that change later. The main window starts hidden and is
 * revealed by ui_ready or by a timed fallback, so such effects are polled with eventually() where
 * they come on their own.
 */
#include "startup_fixture.hpp"

#include "menu/app_menu_bar.hpp"
#include "settings/prefs.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <variant>
#include <fmt/format.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StartedProgram;
using testing::StartOptions;
using testing::write_file;

// The text is written as it is, so a test can give partial settings or values that do not parse.
// The lambda copies it because prepare runs later, inside StartedProgram.
StartOptions with_settings(std::string json) {
  StartOptions options;
  options.prepare = [json](const fs::path& data_dir) {
    fs::create_directories(data_dir);
    write_file(data_dir / "settings.json", json);
  };
  return options;
}

// The start itself leaves the window hidden; showing it is a later step, taken by ui_ready or the
// fallback.
TEST(StartWindow, MainWindowIsMadeHiddenWithItsSettings) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  auto main = program.main_window();
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->title, "Вельмо");
  EXPECT_TRUE(main->url.ends_with("/index.html")) << main->url;
  EXPECT_EQ(main->inner_size.width, 1280u);
  EXPECT_EQ(main->inner_size.height, 840u);
  ASSERT_TRUE(main->min_inner_size);
  EXPECT_EQ(main->min_inner_size->width, 760u);
  EXPECT_EQ(main->zoom, 1.0);
}

TEST(StartWindow, ZoomFromThePreferences) {
  StartedProgram zoomed(with_settings(R"({"zoom":1.2})"));
  ASSERT_TRUE(zoomed.started());
  EXPECT_DOUBLE_EQ(zoomed.main_window()->zoom, 1.2);
}

TEST(StartWindow, RevealedByTheFallbackUnlessStartedHidden) {
  StartOptions options;
  options.reveal_fallback = 50ms;
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  // Shown, then focused: two steps of the reveal, so both are awaited.
  EXPECT_TRUE(StartedProgram::eventually(
      [&] {
        // The window is looked up afresh on each poll, and both flags come from the same look.
        auto main = program.main_window();
        return main->visible && main->focused;
      },
      60s));

  // The options are reused with the 50 ms fallback still set, so start_hidden alone keeps this
  // second window hidden. The wait of 500 ms is ten times the fallback.
  options.inputs.start_hidden = true;
  StartedProgram hidden(options);
  ASSERT_TRUE(hidden.started());
  EXPECT_TRUE(hidden.app().state<Shell>().start_hidden);
  // Well past the fallback, the window is still hidden.
  EXPECT_FALSE(StartedProgram::eventually([&] { return hidden.main_window()->visible; }, 500ms));
}

// With relaunched set, the fallback shows the window but leaves the focus alone: a program that
// restarted itself must not take the keyboard away from what the user is doing.
TEST(StartWindow, AfterARelaunchTheFallbackRevealsWithoutFocus) {
  StartOptions options;
  options.reveal_fallback = 20ms;
  options.inputs.relaunched = true;
  options.inputs.relaunch_version = "0.1.40";
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(StartedProgram::eventually([&] { return program.main_window()->visible; }, 60s));
  EXPECT_FALSE(program.main_window()->focused);
}

TEST(StartWindow, LaunchDeepLinksWaitAsThePendingRoute) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> pending;
  };
  std::vector<Case> cases{
      {{"velmo://open/chat/abc"}, "/chat/abc"},
      {{"https://velmo.app/x", "velmo://open/chat/b"}, "/chat/b"},
      {{"velmo://open/chat/first", "velmo://open/chat/second"}, "/chat/first"},
      {{"velmo://open/a b"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    StartOptions options;
    options.launch_urls = c.urls;
    StartedProgram program(options);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(*program.app().state<Shell>().pending_open.lock(), c.pending) << (c.urls.empty() ? "" : c.urls[0]);
    EXPECT_FALSE(program.main_window()->visible) << "a launch link does not show the window";
  }

  StartOptions failing;
  failing.prepare_backend = [](desktop::headless::HeadlessBackend& backend) {
    // A valid link is set before the failure, so an empty pending route can only come from the
    // failed query. The start has to survive that failure.
    backend.launch_urls().set({"velmo://open/chat/abc"});
    backend.launch_urls().fail_with("no links");
  };
  StartedProgram program(failing);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(*program.app().state<Shell>().pending_open.lock(), std::nullopt);
}

TEST(StartWindow, DeepLinksWhileRunningOpenInTheMainWindow) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  // The event carries a list of addresses, the form in which links reach a program that is already
  // running.
  ASSERT_TRUE(program.app().emit(desktop::deep_link_event, nlohmann::json::array({"velmo://open/chat/later"})));
  program.settle();
  EXPECT_TRUE(program.main_window()->visible);
  auto events = program.backend().page("main")->events("ui:command");
  // With the page already there, the route is sent to it as a "ui:command" event and the window is
  // shown, whereas a launch link waits in pending_open and leaves the window hidden.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "open"}, {"path", "/chat/later"}}));
}

TEST(StartWindow, AltSpaceRegisteredWhenThePreferenceAsks) {
  {
    // Each program lives in its own block, so the first one is gone before the second starts.
    StartedProgram program(with_settings(R"({"shortcut":true})"));
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(program.backend().global_shortcut().is_registered(quick_shortcut()));
    program.backend().press_shortcut(quick_shortcut());
    EXPECT_TRUE(program.backend().window("quick").has_value()) << "Alt+Space toggles the quick window";
  }
  {
    StartedProgram program(with_settings(R"({"shortcut":false})"));
    ASSERT_TRUE(program.started());
    // An empty log says more than is_registered() being false: not even a registration that was
    // undone again took place.
    EXPECT_TRUE(program.backend().global_shortcut().log().empty());
    EXPECT_FALSE(program.backend().menus().tray()->menu.empty());
  }
}

TEST(StartWindow, ATakenAltSpaceIsReportedAndTheCheckMarkShowsIt) {
  StartOptions options = with_settings(R"({"shortcut":true})");
  // The shortcut has to be taken before the start, since the start is what tries to register it.
  // The reason given here, "занято", must come back in the line on standard error.
  options.prepare_backend = [](desktop::headless::HeadlessBackend& backend) {
    backend.global_shortcut().set_taken(quick_shortcut(), "занято");
  };
  ::testing::internal::CaptureStderr();
  StartedProgram program(options);
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(program.started());
  EXPECT_NE(errors.find("горячая клавиша Alt+Space: занято\n"), std::string::npos) << errors;
  auto checks = program.app().state<Shell>().shortcut_checks.lock();
  ASSERT_EQ(checks->size(), 1u);
  // The preference asks for the shortcut, yet the item is unchecked: the check mark follows the
  // actual registration and not the stored wish.
  EXPECT_FALSE((*checks)[0].checked());
}

TEST(StartWindow, MainWindowCloseHidesIt) {
  StartOptions options;
  options.reveal_fallback = 1ms;
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  // The window must be seen visible first; it starts hidden, so without this wait the check after
  // the close would pass even if closing did nothing.
  ASSERT_TRUE(StartedProgram::eventually([&] { return program.main_window()->visible; }, 60s));
  program.backend().user_close("main");
  // The window still exists after the close, which means that the close request was turned into
  // hiding.
  ASSERT_TRUE(program.main_window());
  EXPECT_FALSE(program.main_window()->visible);
}

TEST(StartWindow, ReopenShowsTheMainWindowOnlyWhenNothingIsVisible) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  // No window has been revealed yet, so this is the case in which reopening has to show the main
  // one.
  program.backend().reopen();
  EXPECT_TRUE(program.main_window()->visible);
}

// One entry of a menu as text: "item id|label|accelerator", "check id|label|checked",
// "standard role|label", "---", or "submenu title".
std::string describe(const desktop::MenuEntry& entry) {
  struct Visitor {
    std::string operator()(const desktop::MenuItem& item) const {
      // Check items are MenuItem values too, so they are told apart first; they print their state
      // where the others print the accelerator. An item without an accelerator ends in an empty
      // field, as in "item support|Поддержка|".
      if (item.is_check()) return fmt::format("check {}|{}|{}", item.id(), item.text(), item.checked());
      auto accelerator = item.accelerator();
      return fmt::format("item {}|{}|{}", item.id(), item.text(), accelerator ? accelerator->text() : "");
    }
    std::string operator()(const desktop::StandardEntry& standard) const {
      // The role is printed as its number in the enumeration. role() below builds the expected
      // text in the same format, so the two have to change together.
      return fmt::format("standard {}|{}", static_cast<int>(standard.role), standard.label);
    }
    std::string operator()(const desktop::Separator&) const { return "---"; }
    std::string operator()(const desktop::Submenu& submenu) const { return "submenu " + submenu.title; }
  };
  return std::visit(Visitor{}, entry.value);
}

std::vector<std::string> describe_all(const std::vector<desktop::MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(describe(entry));
  return out;
}

std::string role(desktop::StandardItem item, std::string_view label) {
  return fmt::format("standard {}|{}", static_cast<int>(item), label);
}

TEST(StartMenus, ApplicationMenuFollowsItsTables) {
  // The three bindings cover a replacement, a removal and a mistake. "CmdOrCtrl+Shift+K" shows up
  // as Ctrl+Shift+K, the empty text leaves "find" without an accelerator, and "Cmd+Nope", which
  // names no key, leaves "back" without one instead of stopping the start.
  StartedProgram program(with_settings(R"({"keybindings":{"search":"CmdOrCtrl+Shift+K","find":"","back":"Cmd+Nope"}})"));
  ASSERT_TRUE(program.started());
  auto menu = program.backend().menus().app_menu();
  ASSERT_TRUE(menu);
  using SI = desktop::StandardItem;
  std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"Вельмо",
       {role(SI::about, "О программе «Вельмо»"), "item update|Проверить обновления…|", "---",
        "item settings|Настройки…|Ctrl+,", "---", role(SI::quit, "Завершить «Вельмо»")}},
      {"Файл",
       {"item new-chat|Новый чат|Ctrl+N", "item quick|Быстрый вопрос (Alt+Space)|", "item attach|Прикрепить файл…|Ctrl+O",
        "item screenshot|Снимок области экрана|Ctrl+Shift+2", "---", role(SI::close_window, "Закрыть окно")}},
      {"Правка",
       {role(SI::undo, "Отменить"), role(SI::redo, "Повторить"), "---", role(SI::cut, "Вырезать"),
        role(SI::copy, "Скопировать"), role(SI::paste, "Вставить"), role(SI::select_all, "Выбрать всё"), "---",
        "item find|Найти в чате|"}},
      {"Вид",
       {"item search|Командный центр|Ctrl+Shift+K", "item sidebar|Боковая панель|Ctrl+\\",
        "item terminal|Терминал|Ctrl+J", "item changes|Изменения файлов|Ctrl+Alt+B", "---", "item back|Назад|",
        "item forward|Вперёд|Ctrl+]", "---", "item zoom-in|Увеличить|Ctrl+=", "item zoom-out|Уменьшить|Ctrl+-",
        "item zoom-reset|Обычный размер|Ctrl+0", "---", role(SI::fullscreen, "Во весь экран")}},
      {"Окно",
       {role(SI::minimize, "Свернуть"), role(SI::zoom, "Изменить масштаб окна"), "---",
        "item show|Главное окно|Ctrl+1"}},
      {"Справка", {"item support|Поддержка|", "item site|Открыть velmo.app|"}},
  };
  // This has to be an ASSERT: the loop indexes both lists with the same i and would read past the
  // end of a shorter menu.
  ASSERT_EQ(menu->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*menu)[i].title, expected[i].first);
    EXPECT_TRUE((*menu)[i].enabled);
    EXPECT_EQ(describe_all((*menu)[i].entries), expected[i].second) << expected[i].first;
  }
  auto about = std::get<desktop::StandardEntry>((*menu)[0].entries[0].value).about;
  ASSERT_TRUE(about);
  EXPECT_EQ(*about, (desktop::AboutData{"Вельмо", program.app().config().version, "© Вельмо. Все права защищены.",
                                        "https://velmo.app/", "velmo.app"}));

  Shell& shell = program.app().state<Shell>();
  std::vector<std::string> ids;
  // Only the expected ids are sorted, so iterating menu_items has to give them in sorted order
  // already.
  for (const auto& [id, item] : *shell.menu_items.lock()) ids.push_back(id);
  std::vector<std::string> expected_ids;
  for (const auto& row : default_accelerators) expected_ids.emplace_back(row.command);
  std::sort(expected_ids.begin(), expected_ids.end());
  EXPECT_EQ(ids, expected_ids) << "the fourteen rebindable items, and not show";
  auto update_items = shell.update_items.lock();
  ASSERT_EQ(update_items->size(), 2u);
  // Comparing impl() shows that Shell and the menu refer to the same underlying item, not to two
  // with equal text. This is what lets a text set through update_items appear in the menu. Entry 1
  // of the first submenu is the update item, right after "about".
  EXPECT_EQ((*update_items)[0].impl(), std::get<desktop::MenuItem>((*menu)[0].entries[1].value).impl())
      << "the application menu's update item first";
}

TEST(StartMenus, MenuBarMenuHasNineEntriesWithTheCheckItemsFollowingThePreferences) {
  for (bool on : {true, false}) {
    StartOptions options = with_settings(on ? R"({"shortcut":true})" : R"({"shortcut":false})");
    options.prepare_backend = [on](desktop::headless::HeadlessBackend& backend) {
      // The autostart state is taken from the system and not from settings.json, so it is switched
      // on in the backend before the start.
      if (on) (void)backend.autostart().enable();
    };
    StartedProgram program(options);
    ASSERT_TRUE(program.started());
    auto tray = program.backend().menus().tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Вельмо");
    EXPECT_TRUE(tray->icon_as_template);
    EXPECT_TRUE(tray->menu_on_left_click);
    // One value serves both check items, because the shortcut preference and the autostart are
    // switched on or off together in this test.
    std::string b = on ? "true" : "false";
    std::vector<std::string> expected{"item show|Открыть «Вельмо»|",
                                      "item quick|Быстрый вопрос\tAlt+Space|",
                                      "item new-chat|Новый чат|",
                                      "---",
                                      "check shortcut|Быстрый вопрос по Alt+Space|" + b,
                                      "check autostart|Запускать при входе в систему|" + b,
                                      "item update|Проверить обновления…|",
                                      "---",
                                      "item quit|Выйти из «Вельмо»|"};
    EXPECT_EQ(describe_all(tray->menu), expected);
    Shell& shell = program.app().state<Shell>();
    EXPECT_EQ(shell.shortcut_checks.lock()->size(), 1u);
    EXPECT_EQ(shell.autostart_checks.lock()->size(), 1u);
  }
}

TEST(StartMenus, TrayIconIsA44PixelPngWithAlpha) {
  auto png = tray_icon_png();
  // The reads below go up to byte 25, so the size is asserted before them.
  ASSERT_GT(png.size(), 26u);
  // PNG stores its numbers with the highest byte first: the bytes 0, 0, 0, 44 give 44.
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 44);  // width
  EXPECT_EQ(be32(20), 44);  // height
  EXPECT_EQ(png[24], 8);    // bits per sample
  EXPECT_EQ(png[25], 6);    // colour with alpha
}

// A menu that fails is fatal, unlike a shortcut that is taken: started() is false, and the
// backend's reason comes back behind the prefix "Failed to setup app: ".
TEST(StartMenus, AMenuThatCannotBeBuiltStopsTheStart) {
  StartOptions options;
  options.prepare_backend = [](desktop::headless::HeadlessBackend& backend) { backend.menus().fail_with("нет меню"); };
  ::testing::internal::CaptureStderr();
  StartedProgram program(options);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(program.started());
  ASSERT_TRUE(program.start_error());
  EXPECT_EQ(*program.start_error(), "Failed to setup app: нет меню");
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(StartWindow, UiReadyRevealsAtOnceAndHandsOverTheLaunchRouteOnce) {
  StartOptions options;
  options.launch_urls = {"velmo://open/chat/abc"};
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  // The window is still hidden here, so the reveal seen below is the work of the ui_ready call.
  EXPECT_FALSE(program.main_window()->visible);
  auto page = program.backend().page("main");
  ASSERT_TRUE(page);
  auto first = page->call("ui_ready").wait();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->value, "/chat/abc");
  // Read straight after wait() without polling: by the time the page gets its answer, the window
  // must be shown and focused.
  EXPECT_TRUE(program.main_window()->visible);
  EXPECT_TRUE(program.main_window()->focused);
  // The first call takes the route out of the pending place, so a page that reports ready again
  // gets null and is not sent back to the chat from the launch link.
  auto second = page->call("ui_ready").wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, nullptr);
}

TEST(StartWindow, SettingsSetZoomsTheMainWindow) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  // The value 5 is beyond the largest zoom. It is not refused but brought down to 1.6, and the
  // window follows without a restart.
  auto answer = program.backend().page("main")->call("settings_set", {{"patch", {{"zoom", 5}}}}).wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->value;
  EXPECT_DOUBLE_EQ(program.main_window()->zoom, 1.6);
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(StartCommands, TheProgramsCommandsAnswerWithTheirRealState) {
  StartedProgram program(with_settings(R"({"zoom":1.3})"));
  ASSERT_TRUE(program.started());
  auto page = program.backend().page("main");
  // The stored 1.3 coming back shows that the command reads the settings of this start and not
  // defaults.
  auto settings = page->call("settings_get").wait();
  ASSERT_TRUE(settings && settings->ok);
  EXPECT_DOUBLE_EQ(settings->value["zoom"].get<double>(), 1.3);
  auto opened = page->call("open_data_dir").wait();
  ASSERT_TRUE(opened && opened->ok) << (opened ? opened->value.dump() : "no answer");
  // The headless opener records the call, so the test can compare the target with the data
  // directory without a file manager being opened.
  auto calls = program.backend().opener().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, program.data_dir().string());
  // A command that the page has no permission for is still answered: ok is false and the value
  // holds the reason as text.
  auto refused = page->call("plugin:window|set_size").wait();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command plugin:window|set_size not allowed by ACL");
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// A message from a page nested far too deep (200 000 levels overflowed the stack when the
// arguments and event payloads were copied) is answered with the reason, and nothing runs.
TEST(StartCommands, AMessageNestedTooDeepIsRefusedAndTheProgramGoesOn) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  auto page = program.backend().page("main");
  struct Case {
    std::uint64_t id;
    std::string message;
    std::string error;
  };
  std::vector<Case> cases;
  // Both depths are far beyond the limit of 256. For each, one message nests objects in the
  // arguments of a command and the other nests arrays in an event payload, so both ways in are
  // covered.
  for (std::size_t depth : {20'000, 200'000}) {
    std::string objects;
    // The text is put together by hand, which needs no JSON value of that depth on the test's
    // side. For a depth of 2 it would be {"a":{"a":1}}.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    // Two cases are added per round, so cases.size() is 0 and then 2 and the ids are 900 to 903.
    // They must differ, because the answers are matched by id.
    std::uint64_t id = 900 + cases.size();
    cases.push_back({id, fmt::format(R"({{"id":{},"cmd":"settings_set","payload":{{"patch":{}}}}})", id, objects),
                     "command settings_set: \"payload\" nests deeper than 256 levels"});
    cases.push_back(
        {id + 1,
         fmt::format(R"({{"id":{},"cmd":"plugin:event|emit","payload":{{"event":"x","payload":{}}}}})", id + 1, arrays),
         "command plugin:event|emit: \"payload\" nests deeper than 256 levels"});
  }
  // The messages are posted raw with ids of their own, all before the first wait. The loop below
  // searches everything received so far, so the order of the answers does not matter.
  for (const Case& c : cases) page->post(c.message);
  for (const Case& c : cases) {
    nlohmann::json expected = {{"kind", "answer"}, {"id", c.id}, {"ok", false}, {"error", c.error}};
    EXPECT_TRUE(page->wait_until([&](const std::vector<nlohmann::json>& messages) {
      return std::find(messages.begin(), messages.end(), expected) != messages.end();
    })) << c.id;
  }
  // The refused emit must not have sent its event on to the page.
  EXPECT_TRUE(page->events("x").empty());
  auto after = page->call("settings_get").wait();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok);
  // No settings were given at the start, so the file would exist only if one of the refused
  // settings_set messages had run after all.
  EXPECT_FALSE(fs::exists(program.data_dir() / "settings.json"));
}

}  // namespace
}  // namespace velmo

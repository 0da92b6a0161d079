/*
 * Sends commands by name through the fixture's dispatcher, as the pages do, and checks the JSON
 * that comes back. An answer has an ok flag and a value, which is the result on success and the
 * error text on failure. Where the calling window matters, its label goes along as the last
 * argument of the call.
 */
#include "shell/shell_commands.hpp"

#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using json = nlohmann::json;
using testing::ShellFixture;
using testing::ShellFixtureOptions;

TEST(ShellCommands, AnswerThroughTheDispatcher) {
  struct Case {
    std::string_view command;
    json payload;
    bool ok;
    json value;
  };
  // Each case gets a new fixture, so the order does not matter and set_shortcut cannot change what
  // app_prefs reports.
  for (const auto& c : std::vector<Case>{
           {"ui_ready", json::object(), true, nullptr},
           {"app_prefs", json::object(), true, {{"shortcut", false}, {"trayHintShown", true}}},
           {"test_log", {{"line", "ok"}}, true, nullptr},
           {"quick_hide", json::object(), true, nullptr},
           {"quick_resize", {{"height", 200}}, true, nullptr},
           {"set_autostart", {{"enabled", true}}, true, true},
           {"set_shortcut", {{"enabled", true}}, true, true},
           {"open_external", {{"url", "ftp://x"}}, false, "этот адрес приложение не открывает"},
           {"open_site", {{"path", "/pricing"}}, true, nullptr},
           {"notify", {{"title", "t"}, {"body", nullptr}}, true, nullptr},
           {"notify", {{"title", ""}}, false, "пустой заголовок"},
       }) {
    // Both values differ from what a fresh fixture has, so app_prefs must have read them from the
    // settings.
    ShellFixture f(ShellFixtureOptions{.settings_json = R"({"shortcut": false, "trayHintShown": true})"});
    auto answer = f.call(std::string(c.command), c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.value;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
}

TEST(ShellCommands, AppInfoDescribesTheRunningProgram) {
  ShellFixture f(ShellFixtureOptions{.site = "http://127.0.0.1:4567/base/"});
  // An autostart state that cannot be read is reported as false; it does not fail the whole
  // command.
  f.backend().autostart().fail_with("не прочитать");
  auto answer = f.call("app_info");
  ASSERT_TRUE(answer.ok) << answer.value;
  json expected = {{"version", "0.1.40"}, {"platform", "linux"},       {"site", "http://127.0.0.1:4567"},
                   {"shortcut", true},    {"shortcutLabel", "Alt+Space"}, {"autostart", false}};
  EXPECT_EQ(answer.value, expected);
}

TEST(ShellCommands, UiReadyFromTheQuickWindowKeepsThePendingRoute) {
  ShellFixture f;
  f.call("quick_toggle");
  // The quick window hides itself by this and leaves the route for the main window to collect.
  f.call("open_in_main", {{"path", "/chat/7"}}, "quick");
  EXPECT_FALSE(f.window("quick").visible);
  // The label decides who gets the route: the quick window receives null and leaves it in place,
  // then the main window takes it, and a second call finds nothing.
  EXPECT_EQ(f.call("ui_ready", json::object(), "quick").value, nullptr);
  EXPECT_EQ(f.call("ui_ready").value, "/chat/7");
  EXPECT_EQ(f.call("ui_ready").value, nullptr);
}

TEST(ShellCommands, SettingsSetRunsAsATask) {
  ShellFixture f;
  auto answer = f.call("settings_set", {{"patch", {{"zoom", 5}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["zoom"], 1.6);
  EXPECT_DOUBLE_EQ(f.window("main").zoom, 1.6);
  EXPECT_FALSE(f.call("settings_set", json::object()).ok);  // no patch
}

}  // namespace
}  // namespace velmo

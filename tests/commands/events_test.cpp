// The interface events with their scopes, on the headless back end.
#include "commands/events.hpp"

#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmo;
using desktop::headless::HeadlessBackend;
using desktop::headless::RunningApp;
using nlohmann::json;

// Gives any label other than main the quick page. The label is copied, not moved, because the next
// member still reads it.
desktop::WindowOptions window(std::string label) {
  return {.label = label, .page = label == "main" ? "index.html" : "quick.html", .visible = false};
}

// Lets each test choose its windows, because where an event goes depends on which of them exist.
// Tests call start first, emit through app->handle(), and read what a page received with events().
class EventsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> windows) {
    desktop::Builder builder(backend);
    builder.setup([windows](const desktop::AppHandle& app) -> Status {
      for (const auto& label : windows) TRY(app.create_window(window(label)));
      return {};
    });
    auto running = RunningApp::start(backend, std::move(builder));
    ASSERT_TRUE(running) << running.error();
    app = std::move(*running);
  }
  // The page must exist. Main-thread work queued earlier is run first, so an empty result means
  // that the event was not sent there, not that it is late.
  std::vector<json> events(const std::string& label, std::string_view name) {
    EXPECT_TRUE(backend->on_main([] {}));  // what was emitted before has been delivered
    return backend->page(label)->events(name);
  }

  std::shared_ptr<HeadlessBackend> backend = HeadlessBackend::create();
  std::unique_ptr<RunningApp> app;
};

TEST_F(EventsTest, TelegramChangedReachesTheMainPageOnly) {
  start({"main", "quick"});
  ASSERT_TRUE(emit_event(app->handle(), "telegram:changed", nullptr));
  // The expected list has one element, a JSON null: the event arrived once with a null payload,
  // which differs from no event.
  EXPECT_EQ(events("main", "telegram:changed"), (std::vector<json>{nullptr}));
  EXPECT_TRUE(events("quick", "telegram:changed").empty());
}

// An event of this scope needs the main window at the moment of sending. Without it the call still
// succeeds, but neither the quick page nor the listener gets the event, and it is not kept for
// later.
TEST_F(EventsTest, UiCommandWithoutTheMainWindowIsLost) {
  start({"quick"});
  auto handle = app->handle();
  int heard = 0;
  handle.listen("ui:command", [&heard](const json&) { ++heard; });
  ASSERT_TRUE(emit_event(handle, "ui:command", {{"name", "open"}, {"path", "/chat/1"}}));
  ASSERT_TRUE(handle.create_window(window("main")));
  ASSERT_TRUE(emit_event(handle, "ui:command", {{"name", "find"}, {"path", nullptr}}));
  // Once main exists, both pages receive the second command, and "open" must not turn up among
  // them.
  EXPECT_EQ(events("quick", "ui:command"), (std::vector<json>{{{"name", "find"}, {"path", nullptr}}}));
  EXPECT_EQ(events("main", "ui:command"), (std::vector<json>{{{"name", "find"}, {"path", nullptr}}}));
  EXPECT_EQ(heard, 1);
}

// Takes the event names from interface_events(), so a new event with this scope is tested without
// a change here.
TEST_F(EventsTest, EveryWindowEventsReachBothPagesAndTheBackEndListeners) {
  start({"main", "quick"});
  auto handle = app->handle();
  std::vector<json> heard;
  handle.listen("agent", [&heard](const json& payload) { heard.push_back(payload); });
  for (const auto& event : interface_events()) {
    // Other scopes depend on the main window and have tests of their own.
    if (event.scope != EventScope::every_window) continue;
    ASSERT_TRUE(emit_event(handle, event.name, {{"event", event.name}}));
    EXPECT_EQ(events("main", event.name).size(), 1u) << event.name;
    EXPECT_EQ(events("quick", event.name).size(), 1u) << event.name;
  }
  // The listener is bound to one name, so it hears a single event from the whole loop.
  EXPECT_EQ(heard, (std::vector<json>{{{"event", "agent"}}}));
}

// The payload is given as JSON text, but pages and listeners must receive the parsed value under
// the same scope rules as with emit_event.
TEST_F(EventsTest, TheTextFormGoesWhereTheEventsScopeSays) {
  start({"main", "quick"});
  auto handle = app->handle();
  std::vector<json> heard;
  handle.listen("agent", [&heard](const json& payload) { heard.push_back(payload); });
  ASSERT_TRUE(emit_event_text(handle, "agent", R"({"type":"start","chatId":"c1"})"));
  ASSERT_TRUE(emit_event_text(handle, "telegram:changed", "true"));
  EXPECT_EQ(heard, (std::vector<json>{{{"type", "start"}, {"chatId", "c1"}}}));
  EXPECT_EQ(events("quick", "agent").size(), 1u);
  // The text true arrives as a boolean, not as a string.
  EXPECT_EQ(events("main", "telegram:changed"), (std::vector<json>{true}));
  EXPECT_TRUE(events("quick", "telegram:changed").empty());
}

// An agent event emitted by a page still reaches the pages, but not the back-end listeners, which
// hear such events only when the back end sends them.
TEST_F(EventsTest, APageCannotForgeAgentEventsForTheBackEnd) {
  start({"main", "quick"});
  auto handle = app->handle();
  int heard = 0;
  handle.listen("agent", [&heard](const json&) { ++heard; });
  auto page = *backend->page("quick");
  auto answer = page.call("plugin:event|emit", {{"event", "agent"}, {"payload", {{"type", "ask"}, {"chatId", "c1"}}}}).wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(events("main", "agent").size(), 1u);
  // Checked after events() has let pending main-thread work run, so a late delivery to the
  // listener would be counted.
  EXPECT_EQ(heard, 0);
}

} // namespace

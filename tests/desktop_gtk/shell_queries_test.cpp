// The shell's read-only window queries and the pages' event subscriptions, on the headless back end.
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"

#include <gtest/gtest.h>

namespace {

using desktop::headless::HeadlessBackend;
using desktop::headless::RunningApp;

// The window is made inside the setup callback, so the page named "main" can be asked for as soon
// as the app has started. The 1280 by 840 given there is what inner_size must answer below.
TEST(ShellQueries, WindowAndMonitorQueriesAnswerFromTheWindowAndTheMonitors) {
  auto backend = HeadlessBackend::create();
  desktop::Builder builder(backend);
  builder.setup([](const desktop::AppHandle& app) -> velmo::Status {
    TRY(app.create_window({.label = "main", .page = "index.html", .inner_size = {1280, 840}}));
    return {};
  });
  auto app = RunningApp::start(backend, std::move(builder));
  ASSERT_TRUE(app) << app.error();
  auto page = (*app)->page("main");
  ASSERT_TRUE(page);

  // Sends one command and hands back its value. A missing or failed answer is recorded here and
  // the test goes on: without an answer the result is null JSON, so nothing reads through an empty
  // answer. ASSERT cannot be used in a lambda that returns a value.
  auto value = [&](const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    auto answer = page->call(command, std::move(payload)).wait();
    EXPECT_TRUE(answer && answer->ok) << command << ": " << (answer ? answer->value.dump() : "no answer");
    return answer ? answer->value : nlohmann::json();
  };
  EXPECT_EQ(value("plugin:window|inner_size"), (nlohmann::json{{"width", 1280}, {"height", 840}}));
  EXPECT_EQ(value("plugin:window|is_visible"), true);
  EXPECT_EQ(value("plugin:window|is_maximized"), false);
  EXPECT_EQ(value("plugin:window|scale_factor"), 1.0);
  EXPECT_EQ(value("plugin:window|get_all_windows"), nlohmann::json::array({"main"}));
  auto monitors = value("plugin:window|available_monitors");
  // Stops the test before element 0 is read from an empty list.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["name"], "HEADLESS-1");
  EXPECT_EQ(monitors[0]["workArea"]["position"], (nlohmann::json{{"x", 0}, {"y", 32}}));
  EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}})["name"], "HEADLESS-1");
  // A point on no monitor is a good answer with a null value, not an error: value() also expects
  // ok.
  EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", -5000}, {"y", 10}}), nullptr);
  EXPECT_EQ(value("plugin:window|current_monitor")["scaleFactor"], 1.0);

  // Queries the window record cannot answer keep the shell's not-found text.
  auto title = page->call("plugin:window|title").wait();
  ASSERT_TRUE(title);
  EXPECT_FALSE(title->ok);
  EXPECT_EQ(title->value, "command plugin:window|title not found");
  // The label asks about another window than the page's own. No window "quick" was created, so the
  // error names it.
  auto gone = page->call("plugin:window|inner_size", {{"label", "quick"}}).wait();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->value, "window quick not found");
}

TEST(ShellQueries, PagesSubscribeToEventsByName) {
  auto backend = HeadlessBackend::create();
  desktop::Builder builder(backend);
  builder.setup([](const desktop::AppHandle& app) -> velmo::Status {
    TRY(app.create_window({.label = "main", .page = "index.html"}));
    return {};
  });
  auto app = RunningApp::start(backend, std::move(builder));
  ASSERT_TRUE(app) << app.error();
  auto page = (*app)->page("main");
  ASSERT_TRUE(page);
  // The first subscription carries a target and the second leaves it out; both forms must be
  // accepted.
  auto first = page->call("plugin:event|listen", {{"event", "auth:changed"}, {"target", {{"kind", "Any"}}}}).wait();
  auto second = page->call("plugin:event|listen", {{"event", "window:focus"}}).wait();
  ASSERT_TRUE(first && first->ok && second && second->ok);
  // The ids have to differ, because unlisten says which subscription to end by its eventId.
  EXPECT_NE(first->value, second->value);
  auto removed = page->call("plugin:event|unlisten", {{"event", "auth:changed"}, {"eventId", first->value}}).wait();
  ASSERT_TRUE(removed && removed->ok);
  // A name with a space in it is refused, and the refusal arrives as an answer that is not ok.
  auto bad = page->call("plugin:event|listen", {{"event", "no spaces"}}).wait();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
}

} // namespace

// The shell on the headless back end: state registry, calls from pages with the guard, events
// with their scopes, channels, windows and run events.
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace desktop;
using desktop::headless::HeadlessBackend;
using desktop::headless::HeadlessPage;
using desktop::headless::RunningApp;
using nlohmann::json;

// The explicit constructor takes the argument given to manage<Counter>(1). The type's name matters
// too: the death tests below look for it in the message.
struct Counter {
  explicit Counter(int v) : value(v) {}
  int value = 0;
};
struct Name {
  explicit Name(std::string t) : text(std::move(t)) {}
  std::string text;
};

// Windows begin hidden, so a test that needs a visible one has to call show() itself.
WindowOptions window_options(std::string label, std::string page) {
  return WindowOptions{.label = std::move(label), .page = std::move(page), .visible = false};
}

// GoogleTest makes a new fixture object for each test, so no window, recorded call or planned
// failure carries over from one test to the next. A test must give its Builder this same backend,
// because it later inspects the windows and pages through it.
class ShellTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // with EXPECT and gives the caller null.
  std::unique_ptr<RunningApp> start(Builder builder) {
    auto running = RunningApp::start(backend, std::move(builder));
    EXPECT_TRUE(running) << running.error();
    return running ? std::move(*running) : nullptr;
  }
  // An application with the windows "main" and "quick".
  std::unique_ptr<RunningApp> start_with_windows(Builder builder) {
    // TRY hands a failed window creation back as the result of setup, which makes the start fail
    // with that error instead of running the test with a window missing.
    builder.setup([](const AppHandle& app) -> velmo::Status {
      TRY(app.create_window(window_options("main", "index.html")));
      TRY(app.create_window(window_options("quick", "quick.html")));
      return {};
    });
    return start(std::move(builder));
  }
  // The label must belong to an open window, because the lookup result is dereferenced unchecked.
  HeadlessPage page(const std::string& label) { return *backend->page(label); }

  std::shared_ptr<HeadlessBackend> backend = HeadlessBackend::create();
};

TEST_F(ShellTest, StateRegisteredDuringSetupKeepsTheFirstObject) {
  Builder builder(backend);
  builder.manage<Counter>(1).setup([](const AppHandle& app) -> velmo::Status {
    // During setup a second registration of a type is reported by false and the first object
    // stays. That holds for a type added here and for one added through the builder, so Counter
    // keeps 1 and not 2.
    EXPECT_TRUE(app.manage<Name>("first"));
    EXPECT_FALSE(app.manage<Name>("second"));
    EXPECT_FALSE(app.manage<Counter>(2));
    return {};
  });
  auto app = start(std::move(builder));
  auto handle = app->handle();
  EXPECT_EQ(handle.state<Counter>().value, 1);
  EXPECT_EQ(handle.state<Name>().text, "first");
  // try_state answers null for an unregistered type, where state() would end the process.
  EXPECT_EQ(handle.try_state<double>(), nullptr);
  // The two refused registrations leave no trace: each type is listed once, at the place of its
  // first registration.
  EXPECT_EQ(handle.registration_order(), (std::vector<std::type_index>{typeid(Counter), typeid(Name)}));
  // A late registration from another thread still works, and says so.
  EXPECT_TRUE(handle.manage<double>(3.5));
  EXPECT_EQ(handle.state<double>(), 3.5);
}

// On the builder a repeated type ends the process, unlike the same mistake during setup, which
// only returns false. EXPECT_DEATH runs the block in a child process and matches the pattern
// against its error output.
TEST(ShellDeathTest, RegisteringATypeTwiceBeforeTheBuildStops) {
  EXPECT_DEATH(
      {
        Builder builder(HeadlessBackend::create());
        builder.manage<Counter>(1).manage<Counter>(2);
      },
      "Counter.*registered twice");
}

// The application is started inside the block, so it exists only in the child process that is
// expected to die.
TEST(ShellDeathTest, AskingForAnUnregisteredTypeStops) {
  EXPECT_DEATH(
      {
        auto backend = HeadlessBackend::create();
        auto app = RunningApp::start(backend, Builder(backend));
        (void)(*app)->handle().state<Counter>();
      },
      "Counter.*never registered");
}

TEST_F(ShellTest, AFailedSetupStopsTheApplication) {
  Builder builder(backend);
  builder.setup([](const AppHandle&) -> velmo::Status { return velmo::fail("меню не собралось"); });
  // RunningApp::start is called directly because the fixture's start() would record the expected
  // error as a test failure.
  auto running = RunningApp::start(backend, std::move(builder));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "Failed to setup app: меню не собралось");
}

TEST_F(ShellTest, ACallDroppedUnansweredIsRejectedSoThePageNeverWaitsForever) {
  Builder builder(backend);
  builder.invoke_handler([](Invoke& call) {
    // Taken over, then dropped (as a task that cannot start drops its call).
    Invoke dropped = std::move(call);
    // True claims the call, so it is not rejected as an unknown command. The rejection the page
    // receives comes from the call being destroyed, unanswered, when this handler returns.
    return true;
  });
  auto app = start_with_windows(std::move(builder));
  auto answer = page("main").call("lost").wait();
  ASSERT_TRUE(answer) << "the page is still waiting";
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "command lost ended without an answer");
}

TEST_F(ShellTest, TwoCallsWithOneIdEachGetTheirOwnAnswer) {
  Builder builder(backend);
  builder.invoke_handler([](Invoke& call) {
    call.resolver.resolve(call.payload.json()["n"]);
    return true;
  });
  auto app = start_with_windows(std::move(builder));
  // Both calls carry the id 7 and neither is waited for, so the id cannot tell the answers apart.
  // The test therefore waits for two messages and relies on their order: n = 1 is answered first,
  // n = 2 second.
  page("main").call("first", {{"n", 1}}, 7);
  page("main").call("second", {{"n", 2}}, 7);
  ASSERT_TRUE(page("main").wait_until([](const std::vector<json>& messages) { return messages.size() == 2; }));
  auto messages = page("main").messages();
  EXPECT_EQ(messages[0]["value"], 1);
  EXPECT_EQ(messages[1]["value"], 2);
}

TEST_F(ShellTest, AddOnsAdjustEveryNewWindowBeforeItIsMade) {
  struct Scripts : Addon {
    std::string_view name() const override { return "scripts"; }
    // The options come by reference, so what is changed here is what the window is made from. Only
    // main gets a saved geometry; quick shows that the hook runs for each window with its own
    // label.
    void adjust_window(WindowOptions& options) override {
      options.page_scripts.push_back("// for " + options.label);
      if (options.label == "main") options.restore = WindowGeometry{.x = 40, .y = 30, .width = 800, .height = 600, .has_position = true};
    }
  };
  Builder builder(backend);
  builder.addon(std::make_unique<Scripts>());
  auto app = start_with_windows(std::move(builder));
  auto main = backend->window("main");
  EXPECT_EQ(main->page_scripts, (std::vector<std::string>{"// for main"}));
  EXPECT_EQ(main->inner_size, (PhysicalSize{800, 600}));
  EXPECT_EQ(main->position, (PhysicalPosition{40, 30}));
  EXPECT_EQ(backend->window("quick")->page_scripts, (std::vector<std::string>{"// for quick"}));
  // The geometry read back from the live window matches what was put into restore, so a saved
  // geometry survives the round trip.
  auto geometry = app->handle().window("main")->geometry();
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 800);
  EXPECT_TRUE(geometry->has_position);
}

TEST_F(ShellTest, AddOnsStartInOrderAndSeeRunEventsBeforeTheHandler) {
  // The add-ons and the run event handler write to one shared list, so the order between them can
  // be checked and not just the order within each. Shared ownership keeps the list alive for
  // add-ons that have been moved into the builder.
  auto log = std::make_shared<std::vector<std::string>>();
  struct Recorder : Addon {
    Recorder(std::string name, std::shared_ptr<std::vector<std::string>> log, bool fail = false)
        : m_name(std::move(name)), m_log(std::move(log)), m_fail(fail) {}
    std::string_view name() const override { return m_name; }
    velmo::Status initialize(const AppHandle&) override {
      m_log->push_back("init " + m_name);
      if (m_fail) return velmo::fail("занято");
      return {};
    }
    void on_run_event(const AppHandle&, const RunEvent& event) override {
      // Every kind other than exit is logged as reopen, so a further kind of run event would show
      // up under that name.
      m_log->push_back(m_name + (event.kind == RunEvent::Kind::exit ? " exit" : " reopen"));
    }
    std::string m_name;
    std::shared_ptr<std::vector<std::string>> m_log;
    bool m_fail;
  };

  // The failing build gets a back end of its own, leaving the fixture's one unused for the second
  // half.
  Builder failing(HeadlessBackend::create());
  failing.addon(std::make_unique<Recorder>("single-instance", log, true)).addon(std::make_unique<Recorder>("deep-link", log));
  // The first add-on's failure ends the build: its name is put before the error text, and
  // deep-link is never initialized, so the log holds a single entry.
  auto failed = std::move(failing).build({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "single-instance: занято");
  EXPECT_EQ(*log, (std::vector<std::string>{"init single-instance"}));

  log->clear();
  Builder builder(backend);
  builder.addon(std::make_unique<Recorder>("single-instance", log))
      .addon(std::make_unique<Recorder>("window-state", log))
      .on_run_event([log](const AppHandle&, const RunEvent& event) {
        log->push_back(event.kind == RunEvent::Kind::exit ? "handler exit " + std::to_string(event.exit_code)
                                                          : "handler reopen");
      });
  auto app = start_with_windows(std::move(builder));
  backend->reopen();
  // The code given to stop() travels through the exit event to the handler, which logs "handler
  // exit 3", and comes back as the result.
  EXPECT_EQ(app->stop(3), 3);
  // Each event passes through the add-ons in the order they were added and reaches the builder's
  // handler last.
  EXPECT_EQ(*log, (std::vector<std::string>{"init single-instance", "init window-state", "single-instance reopen",
                                            "window-state reopen", "handler reopen", "single-instance exit",
                                            "window-state exit", "handler exit 3"}));
}

TEST_F(ShellTest, CallsReachTheHandlerUnknownNamesAreRejectedNamingThem) {
  Builder builder(backend);
  builder.invoke_handler([](Invoke& call) {
    // False means the command is not this handler's. The call is left untouched and the shell
    // itself rejects it with the not-found text.
    if (call.command != "echo") return false;
    call.resolver.resolve({{"payload", call.payload.json()}, {"window", call.window_label}, {"url", call.page_url}});
    return true;
  });
  auto app = start_with_windows(std::move(builder));

  auto echoed = page("quick").call("echo", {{"a", 1}}).wait();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->ok);
  // The window label and page address are filled in by the shell from the calling page; the call
  // itself sent only the payload.
  EXPECT_EQ(echoed->value, json({{"payload", {{"a", 1}}}, {"window", "quick"}, {"url", "velmo-ui://localhost/quick.html"}}));

  // Command names are case-sensitive, so Echo does not match echo.
  auto unknown = page("main").call("Echo").wait();
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->value, "command Echo not found");

  // The shell answers some plugin:window commands itself, but one it does not offer is rejected
  // with the same text as an unknown application command.
  auto unknown_shell = page("main").call("plugin:window|set_size").wait();
  ASSERT_TRUE(unknown_shell);
  EXPECT_EQ(unknown_shell->value, "command plugin:window|set_size not found");

  // A message that names its call but no command is answered; one without an id is dropped.
  page("main").post(R"({"id":99})");
  // The raw message was posted without call(), so there is no pending answer to wait on. The test
  // looks for the rejection by its id among the messages the page received.
  ASSERT_TRUE(page("main").wait_until([](const std::vector<json>& messages) {
    return !messages.empty() && messages.back()["id"] == 99 && messages.back()["ok"] == false;
  }));
}

TEST_F(ShellTest, TheGuardRunsFirstAndARefusedCallRunsNothing) {
  std::atomic<int> handled{0};
  std::vector<std::string> seen;
  Builder builder(backend);
  builder
      .call_guard([&seen](const Invoke& call) -> velmo::Status {
        // The call is noted before the decision, so refused calls appear in the list as well.
        seen.push_back(call.command + " " + call.window_label + " " + call.webview_label + " " + call.page_url);
        if (call.page_url.starts_with("https://")) return velmo::fail("Command " + call.command + " not allowed by ACL");
        return {};
      })
      .invoke_handler([&handled](Invoke& call) {
        ++handled;
        call.resolver.resolve(nullptr);
        return true;
      });
  auto app = start_with_windows(std::move(builder));

  ASSERT_TRUE(page("main").call("settings_get").wait()->ok);
  // Only the page's address changes; the window and its label stay the same. The guard must
  // therefore judge each call by the address the page has at that moment.
  page("main").load("https://example.org/page");
  auto refused = page("main").call("settings_get").wait();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command settings_get not allowed by ACL");
  // Commands that the shell handles itself pass the guard too; the drag count of 0 below shows
  // that the refused one had no effect.
  auto refused_shell = page("main").call("plugin:window|start_dragging").wait();
  EXPECT_EQ(refused_shell->value, "Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(backend->window("main")->drag_starts, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "settings_get main main velmo-ui://localhost/index.html",
                      "settings_get main main https://example.org/page",
                      "plugin:window|start_dragging main main https://example.org/page",
                  }));
}

TEST_F(ShellTest, ChannelMessagesArriveInOrderWhateverTheGuardSays) {
  // The channel is kept beyond the handler so that messages can be sent long after the opening
  // call was answered.
  std::optional<PageChannel> kept;
  Builder builder(backend);
  builder
      .call_guard([](const Invoke& call) -> velmo::Status {
        // Only the opening call is allowed. The messages still arrive, so sending on an open
        // channel does not go through the guard again.
        if (call.command == "open_stream") return {};
        return velmo::fail("Command " + call.command + " not allowed by ACL");
      })
      .invoke_handler([&kept](Invoke& call) {
        auto channel = call.channel(call.payload.json()["onEvent"]);
        if (!channel) {
          call.resolver.reject(channel.error());
          // The call counts as handled even when it is rejected here; false would mean that the
          // command is unknown.
          return true;
        }
        kept = *channel;
        call.resolver.resolve(nullptr);
        return true;
      });
  auto app = start_with_windows(std::move(builder));
  auto main = page("main");

  ASSERT_TRUE(main.call("open_stream", {{"onEvent", channel_ref("s1")}}).wait()->ok);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(kept->send(i));
  // A successful send does not mean that the page has the message yet, so the test waits for all
  // 50 before it checks their order.
  ASSERT_TRUE(main.wait_until([&](const auto&) { return main.channel("s1").size() == 50; }));
  auto received = main.channel("s1");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[std::size_t(i)], i);
  // A channel id belongs to the page that opened it; the other window receives nothing under the
  // same id.
  EXPECT_TRUE(page("quick").channel("s1").empty());

  // The bare string s1 is not a channel reference, even though a channel with that id is open. The
  // guard lets the command through, so the refusal comes from call.channel().
  auto not_a_channel = main.call("open_stream", {{"onEvent", "s1"}}).wait();
  EXPECT_FALSE(not_a_channel->ok);
}

// Messages written straight into their envelope arrive in order among plain ones, and stop
// with the page.
TEST_F(ShellTest, MessagesWrittenIntoTheirEnvelopeArriveInOrder) {
  std::optional<PageChannel> kept;
  Builder builder(backend);
  builder.invoke_handler([&kept](Invoke& call) {
    kept = *call.channel(call.payload.json()["onEvent"]);
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = start_with_windows(std::move(builder));
  auto main = page("main");
  // The id contains a quotation mark, so messages reach the page under it only if the id is
  // escaped properly inside the hand-written envelope.
  ASSERT_TRUE(main.call("open_stream", {{"onEvent", channel_ref("s\"2")}}).wait()->ok);
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      // The callback appends one complete JSON value to the text. For i = 4 it writes {"n":4},
      // which the page must receive exactly as if send() had been given the same object.
      EXPECT_TRUE(kept->send_written([i](std::string& out) { out += R"({"n":)" + std::to_string(i) + "}"; }));
    } else {
      EXPECT_TRUE(kept->send({{"n", i}}));
    }
  }
  ASSERT_TRUE(main.wait_until([&](const auto&) { return main.channel("s\"2").size() == 20; }));
  auto received = main.channel("s\"2");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(received[std::size_t(i)], json({{"n", i}}));
  main.reload();
  // After the reload the channel has no page to write to, and the failed result tells the sender
  // so.
  EXPECT_FALSE(kept->send_written([](std::string& out) { out += "1"; }));
}

TEST_F(ShellTest, AReloadedPageNoLongerReceivesItsChannelsOrAnswers) {
  std::optional<PageChannel> kept;
  std::optional<Resolver> parked;
  Builder builder(backend);
  builder.invoke_handler([&](Invoke& call) {
    if (call.command == "park") {
      // Moving the resolver out keeps the call open after the handler returns; otherwise it would
      // be rejected as ended without an answer.
      parked.emplace(std::move(call.resolver));
      return true;
    }
    kept = *call.channel(call.payload.json()["reply"]);
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = start_with_windows(std::move(builder));
  auto main = page("main");
  ASSERT_TRUE(main.call("stream", {{"reply", channel_ref("r1")}}).wait());
  auto pending = main.call("park");
  ASSERT_TRUE(backend->on_main([] {}));  // the call has reached the handler

  // The reload happens while one call is still open and one channel is still held, so both belong
  // to a page that is gone.
  main.reload();
  EXPECT_FALSE(kept->send("late"));
  app->handle().run_on_main_sync([&] { parked->resolve("late answer"); });
  // The wait has to run out for the test to pass, so its length is a fixed cost; the late answer
  // must not reach the reloaded page.
  EXPECT_FALSE(pending.wait(std::chrono::milliseconds(100)));
  EXPECT_TRUE(main.channel("r1").empty());
}

TEST_F(ShellTest, EventScopes) {
  std::vector<json> heard;
  Builder builder(backend);
  auto app = start_with_windows(std::move(builder));
  auto handle = app->handle();
  handle.listen("agent", [&heard](const json& payload) { heard.push_back(payload); });

  // To every window, and to the back end's listeners (on the emitting thread).
  ASSERT_TRUE(handle.emit("agent", {{"type", "start"}}));
  // No waiting is needed here, because the listener has already run on this thread when emit
  // returns.
  EXPECT_EQ(heard, (std::vector<json>{{{"type", "start"}}}));
  // To the main window only.
  ASSERT_TRUE(handle.emit_to_main("agent", 2));
  EXPECT_EQ(heard.size(), 1u);
  // A page's own emit reaches the pages, never a back-end listener.
  ASSERT_TRUE(page("quick").call("plugin:event|emit", {{"event", "agent"}, {"payload", {{"type", "end"}}}}).wait()->ok);
  ASSERT_TRUE(page("quick").call("plugin:event|emit_to", {{"target", "main"}, {"event", "agent"}, {"payload", 4}}).wait()->ok);
  EXPECT_EQ(heard.size(), 1u);
  // An empty task on the main thread acts as a barrier: once it has run, the deliveries queued
  // before it are done and the pages' event lists can be compared.
  ASSERT_TRUE(backend->on_main([] {}));
  // Main receives both broadcasts and both messages addressed to it, in the order they were sent.
  // Quick misses 2 and 4 but does receive its own broadcast.
  EXPECT_EQ(page("main").events("agent"), (std::vector<json>{{{"type", "start"}}, 2, {{"type", "end"}}, 4}));
  EXPECT_EQ(page("quick").events("agent"), (std::vector<json>{{{"type", "start"}}, {{"type", "end"}}}));

  // An event name with a space is refused on both routes, from the application and from a page.
  EXPECT_FALSE(handle.emit("bad name", nullptr));
  EXPECT_FALSE(page("main").call("plugin:event|emit", {{"event", "bad name"}}).wait()->ok);
}

TEST_F(ShellTest, EmitThroughMainNeedsTheMainWindow) {
  Builder builder(backend);
  builder.setup([](const AppHandle& app) -> velmo::Status {
    TRY(app.create_window(window_options("quick", "quick.html")));
    return {};
  });
  auto app = start(std::move(builder));
  auto handle = app->handle();
  int heard = 0;
  handle.listen("ui:command", [&heard](const json&) { ++heard; });

  // Without a main window the call succeeds but reaches nobody, neither the listener nor the quick
  // window, which is already open.
  ASSERT_TRUE(handle.emit_through_main("ui:command", {{"name", "open"}}));
  EXPECT_EQ(heard, 0);
  ASSERT_TRUE(handle.create_window(window_options("main", "index.html")));
  ASSERT_TRUE(handle.emit_through_main("ui:command", {{"name", "find"}}));
  EXPECT_EQ(heard, 1);
  ASSERT_TRUE(backend->on_main([] {}));
  // Only find arrives. The earlier open was dropped, not held back until the main window appeared.
  EXPECT_EQ(page("quick").events("ui:command"), (std::vector<json>{{{"name", "find"}}}));
}

TEST_F(ShellTest, WindowsAreReachedFromAnyThreadAndCloseThroughTheHandler) {
  std::vector<std::string> events;
  Builder builder(backend);
  builder.on_window_event([&events](const Window& window, WindowEvent& event) {
    // Only main resists closing: the handler cancels the request and hides the window instead.
    // Other windows close as asked.
    if (event.kind == WindowEvent::Kind::close_requested && window.label() == "main") {
      event.prevent_close();
      (void)window.hide();
    }
    if (event.kind == WindowEvent::Kind::focus_changed) {
      events.push_back(window.label() + (event.focused ? " focus" : " blur"));
    }
  });
  auto app = start_with_windows(std::move(builder));
  auto handle = app->handle();
  auto main = *handle.window("main");

  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(*main.is_visible());
  ASSERT_TRUE(main.set_inner_size(LogicalSize{760, 520}));
  // The logical size comes back as the same physical numbers, since the headless window does not
  // scale.
  EXPECT_EQ(*main.inner_size(), (PhysicalSize{760, 520}));
  ASSERT_TRUE(main.set_zoom(1.2));
  EXPECT_EQ(backend->window("main")->zoom, 1.2);

  // This takes the path of a user closing the window, so the handler above runs: main stays open
  // and is merely hidden.
  backend->user_close("main");
  EXPECT_TRUE(main.is_open());
  EXPECT_FALSE(backend->window("main")->visible);

  auto quick = *handle.window("quick");
  ASSERT_TRUE(quick.show());
  ASSERT_TRUE(quick.set_focus());
  ASSERT_TRUE(quick.close());
  // Once closed, the window can no longer be looked up, and a Window obtained earlier returns an
  // error instead of acting.
  EXPECT_FALSE(handle.window("quick"));
  EXPECT_FALSE(quick.show());
  // Main's blur comes before quick's focus, and closing the focused window adds no blur of its
  // own.
  EXPECT_EQ(events, (std::vector<std::string>{"main focus", "main blur", "quick focus"}));

  // From here on, calls on main report this text, which shows that a back end failure reaches the
  // caller unchanged.
  backend->fail_window("main", "окно не отвечает");
  EXPECT_EQ(main.is_visible().error(), "окно не отвечает");
}

TEST_F(ShellTest, DragRegionCommandsActOnTheCallingWindow) {
  Builder builder(backend);
  builder.setup([](const AppHandle& app) -> velmo::Status {
    TRY(app.create_window(window_options("main", "index.html")));
    auto quick = window_options("quick", "quick.html");
    // With these switched off, the toggle below is still answered as a success but must leave
    // quick unmaximized.
    quick.resizable = quick.maximizable = false;
    TRY(app.create_window(quick));
    return {};
  });
  auto app = start(std::move(builder));

  // The commands carry no window label; each acts on the window whose page made the call, so both
  // count exactly one drag.
  for (const char* label : {"main", "quick"}) {
    ASSERT_TRUE(page(label).call("plugin:window|start_dragging").wait()->ok);
    ASSERT_TRUE(page(label).call("plugin:window|internal_toggle_maximize").wait()->ok);
    EXPECT_EQ(backend->window(label)->drag_starts, 1) << label;
  }
  EXPECT_TRUE(backend->window("main")->maximized);
  EXPECT_FALSE(backend->window("quick")->maximized);

  ASSERT_TRUE(page("main").call("plugin:window|set_badge_count", {{"value", 3}}).wait()->ok);
  ASSERT_TRUE(page("main").call("plugin:window|set_theme", {{"value", "dark"}}).wait()->ok);
  EXPECT_EQ(backend->window("main")->badge_count, 3);
  EXPECT_EQ(backend->window("main")->theme, Theme::dark);
  // Leaving the value out clears the badge, which is different from setting it to 0.
  ASSERT_TRUE(page("main").call("plugin:window|set_badge_count", json::object()).wait()->ok);
  EXPECT_EQ(backend->window("main")->badge_count, std::nullopt);
  EXPECT_FALSE(page("main").call("plugin:window|set_theme", {{"value", "blue"}}).wait()->ok);
}

TEST_F(ShellTest, MenusAndShortcutsReachTheirHandlersOnTheMainThread) {
  std::vector<std::string> chosen;
  Builder builder(backend);
  builder.on_menu_event([&chosen](const AppHandle& app, const std::string& id) {
    EXPECT_TRUE(app.on_main_thread());
    chosen.push_back(id);
  });
  // No window is created, so menu choices and shortcuts must work without one.
  auto app = start(std::move(builder));
  auto& services = app->handle().services();

  auto alt_space = *parse_accelerator("Option+Space");
  int pressed = 0;
  services.global_shortcut->set_handler([&](const Accelerator& shortcut, ShortcutState state) {
    // Only the press is counted, so a release reported for the same keys would not make the count
    // 2.
    if (shortcut == alt_space && state == ShortcutState::pressed) ++pressed;
  });
  backend->press_shortcut(alt_space);
  EXPECT_EQ(pressed, 0);  // not registered yet
  ASSERT_TRUE(services.global_shortcut->register_shortcut(alt_space));
  backend->press_shortcut(alt_space);
  EXPECT_EQ(pressed, 1);

  // No menu item with this id exists in the test; the back end passes the id straight to the
  // handler. The list is read without waiting, so the handler has run by the time this returns.
  backend->choose_menu_item("new-chat");
  EXPECT_EQ(chosen, (std::vector<std::string>{"new-chat"}));
}

TEST_F(ShellTest, FakesRecordAndCanBeSwitchedToFail) {
  auto app = start(Builder(backend));
  const auto& services = app->handle().services();

  auto alt_space = *parse_accelerator("Alt+Space");
  backend->global_shortcut().set_taken(alt_space, "занято другой программой");
  // A shortcut held by another program gives the prepared error and stays unregistered.
  EXPECT_EQ(services.global_shortcut->register_shortcut(alt_space).error(), "занято другой программой");
  EXPECT_FALSE(services.global_shortcut->is_registered(alt_space));

  ASSERT_TRUE(services.opener->open_url("https://example.org/"));
  backend->opener().fail_with("нет браузера");
  EXPECT_EQ(services.opener->open_path("/tmp/a.txt").error(), "нет браузера");
  // The failed call is recorded too, so the count is two: the opened address and the refused path.
  EXPECT_EQ(backend->opener().calls().size(), 2u);

  auto menus = services.menus;
  backend->menus().reject_accelerator(*parse_accelerator("Ctrl+K"));
  // The text CmdOrCtrl+K parses to the rejected Ctrl+K, so no item is made; adding Shift gives a
  // different accelerator and works.
  EXPECT_FALSE(menus->command_item("search", "Командный центр", parse_accelerator("CmdOrCtrl+K")));
  auto item = menus->command_item("search", "Командный центр", parse_accelerator("CmdOrCtrl+Shift+K"));
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->set_accelerator(parse_accelerator("Ctrl+K")));
  // A refused change leaves the item with the accelerator it had before.
  EXPECT_EQ(item->accelerator(), parse_accelerator("Ctrl+Shift+K"));
  auto check = menus->check_item("shortcut", "Быстрый вопрос", true);
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->set_checked(false));
  // The unchecking was done through the returned item, yet the back end's record shows it, so both
  // reflect the same state.
  EXPECT_FALSE(backend->menus().items("shortcut").front().checked());
  // Three arbitrary bytes are not a PNG image, so the tray is refused.
  EXPECT_FALSE(menus->set_tray({.id = "main", .icon_png = {1, 2, 3}}));

  backend->autostart().fail_with("нет доступа");
  // This checks that the query itself failed, not that autostart is off. The last line
  // dereferences the result to read the actual answer.
  EXPECT_FALSE(services.autostart->is_enabled());
  backend->autostart().succeed();
  ASSERT_TRUE(services.autostart->enable());
  EXPECT_TRUE(*services.autostart->is_enabled());
}

} // namespace

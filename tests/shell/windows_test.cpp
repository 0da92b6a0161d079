/*
 * Checks the placing, showing and hiding of the main and quick windows on a fake desktop, whose
 * monitors, cursor and focus the tests set. Sizes and positions are read back in physical pixels.
 * The main window is revealed once at start, by whichever caller comes first, and a route opened
 * for it waits until its page says it is ready. The quick window is toggled by the shortcut.
 * Losing the focus also feeds the activity record, which keeps the instant since when the app has
 * been inactive.
 */
#include "shell/windows.hpp"

#include "shell/activity.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace velmo {
namespace {

using desktop::Monitor;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;
using desktop::Rect;
using testing::ShellFixture;
using testing::ShellFixtureOptions;

// The frame is the whole screen and the work area the part free of panels, both in physical pixels
// with the origin at the top left.
Monitor monitor(Rect frame, Rect work_area, double scale) {
  return Monitor{.name = "M", .frame = frame, .work_area = work_area, .scale_factor = scale};
}

TEST(FitWindowToMonitor, KeepsTheWindowUsableOnItsMonitor) {
  struct Case {
    std::string_view name;
    Monitor screen;
    PhysicalSize decoration;
    PhysicalSize inner;
    PhysicalPosition position;
    bool maximized;
    PhysicalSize want_inner;
    PhysicalPosition want_position;
    PhysicalSize want_min;  // the window starts with 760 x 520 logical
  };
  const Monitor laptop = monitor({{0, 0}, {1280, 832}}, {{0, 32}, {1280, 800}}, 1);
  // At scale 2 a margin of 8 logical pixels takes 16 physical ones on each side: 2880 - 32 = 2848
  // wide and 1800 - 32 = 1768 high, placed at 16 and 64 + 16 = 80. The minimum of 760 x 520
  // becomes 1520 x 1040.
  const Monitor retina = monitor({{0, 0}, {2880, 1864}}, {{0, 64}, {2880, 1800}}, 2);
  // Too small for the minimum, so the minimum shrinks as well: 700 - 16 = 684 wide, and 500 - 16 -
  // 28 = 456 high, as the title bar's 28 pixels must fit into the work area too.
  const Monitor tiny = monitor({{0, 0}, {700, 532}}, {{0, 32}, {700, 500}}, 1);
  // A window lying too far outside is centred in the work area: x is (1920 - 800) / 2 = 560 and y
  // is 32 + (1048 - 600) / 2 = 256. One that sticks out by just 10 pixels stays where it is.
  const Monitor wide = monitor({{0, 0}, {1920, 1080}}, {{0, 32}, {1920, 1048}}, 1);
  for (const auto& c : std::initializer_list<Case>{
           {"fits", laptop, {0, 28}, {1200, 700}, {40, 60}, false, {1200, 700}, {40, 60}, {760, 520}},
           {"too large at scale 2", retina, {0, 0}, {3000, 2000}, {0, 64}, false, {2848, 1768}, {16, 80}, {1520, 1040}},
           {"small screen", tiny, {0, 28}, {1280, 840}, {0, 32}, false, {684, 456}, {8, 40}, {684, 456}},
           {"off screen", wide, {0, 0}, {800, 600}, {-500, 100}, false, {800, 600}, {560, 256}, {760, 520}},
           {"within the margin", wide, {0, 0}, {800, 600}, {-10, 100}, false, {800, 600}, {-10, 100}, {760, 520}},
           {"maximised", wide, {0, 0}, {800, 600}, {-500, 100}, true, {800, 600}, {-500, 100}, {760, 520}},
       }) {
    ShellFixture f;
    f.backend().monitors().set_monitors({c.screen});
    f.backend().set_frame(c.decoration);
    auto app = f.app();
    desktop::WindowOptions options;
    options.label = "fit";
    options.min_inner_size = desktop::LogicalSize{760, 520};
    auto window = app.create_window(options);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(window->set_inner_size(c.inner));
    ASSERT_TRUE(window->set_position(c.position));
    // Maximised last, after size and position are set. The same -500 that gets a normal window
    // centred must then be left alone.
    if (c.maximized) {
      ASSERT_TRUE(window->toggle_maximize());
    }

    fit_window_to_monitor(app, *window);

    auto record = f.window("fit");
    EXPECT_EQ(record.inner_size, c.want_inner) << c.name;
    EXPECT_EQ(record.position, c.want_position) << c.name;
    EXPECT_EQ(record.min_inner_size, c.want_min) << c.name;
  }
}

TEST(RevealMainWindow, RevealsOnceHoweverManyCallersRace) {
  ShellFixture f;
  auto app = f.app();
  auto race = [&] {
    std::latch start(8);
    // Declared after the latch, so it is destroyed first: the threads are joined while the latch
    // still exists, and race() returns only when all eight calls are done.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        reveal_main_window(app);
      });
    }
  };
  race();
  auto main = f.window("main");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);

  // Once revealed, a window the user has hidden must not come back through a late reveal or
  // through ui_ready.
  ASSERT_TRUE(app.window("main")->hide());
  race();
  EXPECT_EQ(ui_ready(app, "main"), std::nullopt);
  EXPECT_FALSE(f.window("main").visible);
}

TEST(RevealMainWindow, StartedHiddenStaysHiddenUntilShownOnPurpose) {
  ShellFixture f(ShellFixtureOptions{.start_hidden = true});
  auto app = f.app();
  reveal_main_window(app);
  EXPECT_EQ(ui_ready(app, "main"), std::nullopt);
  EXPECT_FALSE(f.window("main").visible);
  // The attempts above must not use up the reveal: the flag is set only when the window is really
  // shown, here from the menu.
  EXPECT_FALSE(app.state<Shell>().revealed.load());

  f.backend().choose_menu_item("show");
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_TRUE(app.state<Shell>().revealed.load());
}

TEST(RevealMainWindow, AfterARelaunchShowsWithoutFocus) {
  ShellFixture f(ShellFixtureOptions{.no_focus = true});
  reveal_main_window(f.app());
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_FALSE(f.window("main").focused);
}

TEST(UiReady, HandsThePendingRouteToTheMainWindowOnce) {
  ShellFixture f;
  auto app = f.app();
  // The route goes out as an event at once and is also kept, so a page that was not listening yet
  // can still fetch it.
  open_in_main(app, "/chat/1");
  // The outer braces make a vector of one element; the pairs inside become a single JSON object
  // with two keys.
  std::vector<nlohmann::json> sent{{{"name", "open"}, {"path", "/chat/1"}}};
  EXPECT_EQ(f.events("ui:command"), sent);

  EXPECT_EQ(ui_ready(app, "quick"), std::nullopt);
  EXPECT_EQ(*app.state<Shell>().pending_open.lock(), "/chat/1");
  EXPECT_EQ(ui_ready(app, "main"), "/chat/1");
  EXPECT_EQ(ui_ready(app, "main"), std::nullopt);
}

TEST(QuickWindow, ToggleShowsPlacesAndHides) {
  ShellFixture f;
  f.backend().monitors().set_monitors({monitor({{0, 0}, {1920, 1080}}, {{0, 32}, {1920, 1048}}, 1),
                                       monitor({{1920, 0}, {2560, 1440}}, {{1920, 0}, {2560, 1440}}, 1)});
  // The cursor is on the second monitor, which begins at x = 1920, so the window has to open there
  // and not on the first.
  f.backend().monitors().set_cursor({2500, 500});
  auto app = f.app();

  f.backend().on_main([&] { quick_toggle(app); });
  auto quick = f.window("quick");
  EXPECT_TRUE(quick.visible);
  EXPECT_TRUE(quick.focused);
  EXPECT_EQ(quick.url, "velmo-ui://localhost/quick.html");
  // Centred across the cursor's monitor: 1920 + (2560 - 720) / 2 = 2840.
  EXPECT_EQ(quick.position, (PhysicalPosition{1920 + (2560 - 720) / 2, 317}));
  EXPECT_EQ(f.events("quick:shown", "quick"), std::vector<nlohmann::json>{nullptr});

  f.backend().on_main([&] { quick_toggle(app); });
  EXPECT_FALSE(f.window("quick").visible);
  // Whether the application was hidden is read only after the pending work has run.
  f.settle();
  EXPECT_TRUE(f.backend().hidden_application());  // the main window is hidden too
}

// Visible but left for another window, the quick window is brought back by a press, not hidden.
TEST(QuickWindow, APressFocusesTheQuickWindowWhenAnotherWindowHasTheFocus) {
  ShellFixture f;
  auto app = f.app();
  f.backend().on_main([&] { quick_toggle(app); });
  // Takes the focus away while the quick window stays visible, the state in which a press must not
  // hide it.
  show_main_window(app);
  ASSERT_FALSE(f.window("quick").focused);
  f.backend().on_main([&] { quick_toggle(app); });
  EXPECT_TRUE(f.window("quick").visible);
  EXPECT_TRUE(f.window("quick").focused);
}

TEST(QuickWindow, HideKeepsTheApplicationWhileAnotherWindowIsVisible) {
  ShellFixture f;
  auto app = f.app();
  show_main_window(app);
  ASSERT_TRUE(app.services().global_shortcut->register_shortcut(quick_shortcut()));
  // Goes the way of a real key press, through the registered shortcut, instead of calling
  // quick_toggle directly.
  f.backend().press_shortcut(quick_shortcut());
  EXPECT_TRUE(f.window("quick").focused);
  quick_hide(app);
  EXPECT_FALSE(f.window("quick").visible);
  f.settle();
  // The main window is still visible, and hiding the whole application would take it away too.
  EXPECT_FALSE(f.backend().hidden_application());
}

TEST(QuickWindow, OnlyAPressOfAltSpaceToggles) {
  ShellFixture f;
  auto app = f.app();
  // Neither the release of the right keys nor the press of other keys may even create the quick
  // window.
  f.backend().on_main([&] {
    quick_shortcut_handler(app, quick_shortcut(), desktop::ShortcutState::released);
    quick_shortcut_handler(app, *desktop::parse_accelerator("Ctrl+Alt+Space"), desktop::ShortcutState::pressed);
  });
  EXPECT_FALSE(f.backend().window("quick"));
  ASSERT_TRUE(app.services().global_shortcut->register_shortcut(quick_shortcut()));
  f.backend().press_shortcut(quick_shortcut());
  EXPECT_TRUE(f.window("quick").visible);
}

TEST(QuickWindow, ResizeClampsTheHeight) {
  ShellFixture f;
  auto app = f.app();
  quick_resize(app, 300);  // no quick window yet: nothing happens
  EXPECT_FALSE(f.backend().window("quick"));
  f.backend().on_main([&] { quick_toggle(app); });
  // Heights are held between 76 and 560 and rounded to whole pixels: 20 gives 76, 1000 gives 560
  // and 300.4 gives 300. The width stays at 720.
  for (auto [height, want] : {std::pair{20.0, 76u}, {1000.0, 560u}, {300.4, 300u}, {76.0, 76u}}) {
    quick_resize(app, height);
    EXPECT_EQ(f.window("quick").inner_size, (PhysicalSize{720, want})) << height;
  }
}

TEST(MainWindowEvent, CloseHidesAndFocusFeedsTheActivityRecord) {
  ShellFixture f;
  auto app = f.app();
  Pending& pending = app.state<Pending>();
  // The instant recorded at set-up. Gaining the focus must leave it as it is; closing the window
  // loses the focus and stores a later one.
  auto at_start = *pending.inactive_since.lock();
  show_main_window(app);
  EXPECT_TRUE(pending.app_active.load());
  EXPECT_EQ(*pending.inactive_since.lock(), at_start);

  f.backend().user_close("main");
  auto main = f.backend().window("main");
  ASSERT_TRUE(main);  // hidden, not destroyed
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(pending.app_active.load());
  EXPECT_GT(*pending.inactive_since.lock(), at_start);
}

TEST(SetAppActive, StoresTheInstantOnlyWhenFocusIsLost) {
  ShellFixture f;
  auto app = f.app();
  Pending& pending = app.state<Pending>();
  auto since = [&] { return *pending.inactive_since.lock(); };
  auto at_start = since();
  EXPECT_LE(at_start, std::chrono::steady_clock::now());

  set_app_active(app, false);  // false after false: the instant of set-up stays
  EXPECT_EQ(since(), at_start);
  set_app_active(app, true);
  set_app_active(app, true);
  EXPECT_EQ(since(), at_start);
  // Only this change from active to inactive stores a new instant; repeating false afterwards must
  // not move it, or the inactive time would start again.
  set_app_active(app, false);
  auto lost = since();
  EXPECT_GT(lost, at_start);
  set_app_active(app, false);
  EXPECT_EQ(since(), lost);
}

}  // namespace
}  // namespace velmo

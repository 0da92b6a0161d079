// The X11 computer control against a real X server (label gui: each case runs in the GUI session
// launcher's own Xvfb of 1280 × 1024). A full-screen Tk window (support/gui/input_window.py)
// logs every button, wheel and key event it receives with root coordinates, and its text field's
// content; `xdotool getmouselocation` witnesses the pointer, XQueryKeymap that no key stays held.
#include "agent/tools/picture.hpp"
#include "platform/computer_control.hpp"
#include "platform/computer_permissions.hpp"
#include "runtime/process.hpp"
#include "common/utf8.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

// Last: Xlib's macros (Status, None, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr std::uint32_t kShotWidth = 1000;
constexpr std::uint32_t kShotHeight = 800;

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = 20s});
  if (!run) return run.error();
  return run->out + run->err;
}

DisplayPoint pointer_witness() {
  std::istringstream words(run_output({"xdotool", "getmouselocation"}));  // "x:640 y:512 screen:0 window:…"
  DisplayPoint at{-1, -1};
  std::string word;
  while (words >> word) {
    if (word.starts_with("x:")) at.x = std::stoi(word.substr(2));
    if (word.starts_with("y:")) at.y = std::stoi(word.substr(2));
  }
  return at;
}

// The test's own connection, for what the server says about keys and buttons.
class Witness {
 public:
  Witness() : m_display(XOpenDisplay(nullptr)) {}
  ~Witness() {
    if (m_display) XCloseDisplay(m_display);
  }
  Display* display() const { return m_display; }

  // The keys and buttons the server holds down, as text; empty when none.
  std::string held() {
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    std::string out;
    for (int i = 0; i < 256; ++i) {
      if (keys[i / 8] & (1 << (i % 8))) out += fmt::format("key {} ", i);
    }
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) out += "buttons";
    return out;
  }

  int keycode_of(KeySym keysym) { return XKeysymToKeycode(m_display, keysym); }

 private:
  Display* m_display;
};

// The logging window, one per case.
class InputWindow {
 public:
  InputWindow() {
    auto child = rt::spawn_process({.argv = {"/usr/bin/python3", (testing::source_dir() / "tests/support/gui/input_window.py").string()},
                                    .stdin_mode = rt::Stdio::pipe,
                                    .stdout_mode = rt::Stdio::pipe});
    if (!child) {
      m_failure = child.error();
      return;
    }
    m_child.emplace(std::move(*child));
    if (!next_matching([](const std::string& line) { return line == "ready"; })) m_failure = "the window never got ready";
  }

  const std::string& failure() const { return m_failure; }

  // Lines until one satisfies `done` (which is included); nothing when the window ends or no
  // such line comes within a deadline that only catches a hang.
  template <class Pred>
  std::optional<std::vector<std::string>> next_matching(Pred done) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        lines.push_back(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
        if (done(lines.back())) return lines;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      int fd = m_child->stdout_pipe().get();
      if (rt::wait_fd(fd, POLLIN, {}, left) != rt::WaitResult::ready) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Every event logged up to now: a key from xdotool closes the list, and the X server delivers
  // events to the window in the order they were made.
  std::vector<std::string> events_so_far() {
    run_output({"xdotool", "key", "F12"});
    auto lines = next_matching([](const std::string& line) { return line.starts_with("text "); });
    if (!lines) return {"(no F12 from xdotool)"};
    std::vector<std::string> events;
    for (auto& line : *lines) {
      if (line.starts_with("text ") || line.find(" F12 ") != std::string::npos) continue;
      events.push_back(line);
    }
    return events;
  }

  // The field's content once the window handled everything sent so far.
  std::string text() {
    run_output({"xdotool", "key", "F12"});
    auto lines = next_matching([](const std::string& line) { return line.starts_with("text "); });
    return lines ? lines->back().substr(5) : "(no F12 from xdotool)";
  }

  void clear() {
    ::write(m_child->stdin_pipe().get(), "clear\n", 6);
    next_matching([](const std::string& line) { return line == "cleared"; });
  }

 private:
  std::optional<rt::Child> m_child;
  std::string m_buffer;
  std::string m_failure;
};

// A small window of the test's own, outside the window manager's care, that takes the keyboard
// focus as the user's click on another window would.
class OtherWindow {
 public:
  explicit OtherWindow(Display* display) : m_display(display) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = StructureNotifyMask;
    m_window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display, m_window);
    XEvent event;
    do XWindowEvent(display, m_window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
  }
  ~OtherWindow() {
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  void take_focus() {
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
  }

 private:
  Display* m_display;
  Window m_window = 0;
};

ClickStep click(ShotPoint at, MouseButton button = MouseButton::left, int clicks = 1,
                std::vector<Modifier> modifiers = {}) {
  return {.button = button, .clicks = clicks, .point = at, .modifiers = std::move(modifiers)};
}

ScrollStep scroll(ShotPoint at, int vertical, int horizontal) {
  return {.point = at, .vertical = vertical, .horizontal = horizontal, .modifiers = {}};
}

class ComputerGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(m_witness.display(), nullptr) << "no X display: run under tests/support/gui/gui-session";
    ASSERT_EQ(m_window.failure(), "");
  }

  // Runs one step, then checks that the server holds no key or button.
  Result<DisplayPoint> run(const InputStep& step) {
    auto result = m_control->run_input_steps(step, kShotWidth, kShotHeight, m_guard);
    EXPECT_EQ(m_witness.held(), "") << "a key or button is still held after the step";
    if (result) m_guard = {.known = true, .x = result->x, .y = result->y};
    return result;
  }

  std::unique_ptr<ComputerControl> m_control = make_x11_computer_control();
  Witness m_witness;
  InputWindow m_window;
  PointerGuard m_guard;
};

TEST_F(ComputerGuiTest, ScreenshotIsTheWholeScreenInItsColours) {
  auto shot = m_control->take_screenshot();
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->width, 1280u);
  ASSERT_EQ(shot->height, 1024u);
  ASSERT_EQ(shot->pixels.size(), 1280u * 1024 * 3);
  // The window's field is #3366cc; its middle shows that colour, channels in order.
  std::size_t middle = (512u * 1280 + 640) * 3;
  EXPECT_EQ(shot->pixels[middle], 0x33);
  EXPECT_EQ(shot->pixels[middle + 1], 0x66);
  EXPECT_EQ(shot->pixels[middle + 2], 0xcc);

  auto sent = tools::compress_screenshot(*shot);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->width, 1000u);
  EXPECT_EQ(sent->height, 800u);
}

TEST_F(ComputerGuiTest, ClicksLandOnTheDisplayPointOfTheShotPoint) {
  struct Case {
    ShotPoint at;
    DisplayPoint lands;
  };
  for (const Case& c : {Case{{500, 400}, {640, 512}}, Case{{999, 799}, {1279, 1023}}, Case{{0, 0}, {0, 0}}}) {
    SCOPED_TRACE(fmt::format("[{}, {}]", c.at.x, c.at.y));
    auto at = run(click(c.at));
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at, c.lands);
    EXPECT_EQ(pointer_witness(), c.lands);
    auto events = m_window.events_so_far();
    std::vector<std::string> expected = {fmt::format("press 1 {} {}", c.lands.x, c.lands.y),
                                         fmt::format("release 1 {} {}", c.lands.x, c.lands.y)};
    EXPECT_EQ(events, expected);
  }
}

TEST_F(ComputerGuiTest, ButtonsAndCountsOfClicks) {
  auto right = run(click({100, 100}, MouseButton::right));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(m_window.events_so_far(), (std::vector<std::string>{"press 3 128 128", "release 3 128 128"}));

  auto twice = run(click({100, 100}, MouseButton::left, 2));
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(m_window.events_so_far(), (std::vector<std::string>{"press 1 128 128", "release 1 128 128",
                                                                "press 1 128 128", "release 1 128 128"}));
}

TEST_F(ComputerGuiTest, ClickWithModifiersHoldsThemAroundTheClick) {
  auto at = run(click({100, 100}, MouseButton::left, 1, {Modifier::shift, Modifier::command}));
  ASSERT_TRUE(at) << at.error();
  auto events = m_window.events_so_far();
  ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
  EXPECT_TRUE(events[0].starts_with("keydown Shift_L ")) << events[0];
  EXPECT_TRUE(events[1].starts_with("keydown Control_L ")) << events[1];  // cmd is pressed as ctrl
  EXPECT_EQ(events[2], "press 1 128 128");
  EXPECT_EQ(events[3], "release 1 128 128");
  EXPECT_TRUE(events[4].starts_with("keyup Control_L ")) << events[4];
  EXPECT_TRUE(events[5].starts_with("keyup Shift_L ")) << events[5];
}

TEST_F(ComputerGuiTest, DragPressesAtTheStartMovesAndReleasesAtTheEnd) {
  auto at = run(DragStep{.start = {100, 100}, .end = {400, 300}});
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(*at, (DisplayPoint{512, 384}));
  auto events = m_window.events_so_far();
  ASSERT_GE(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events.front(), "press 1 128 128");
  EXPECT_EQ(events.back(), "release 1 512 384");
  std::size_t moves = std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("motion "); });
  EXPECT_GE(moves, 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(moves, events.size() - 2) << ::testing::PrintToString(events);
}

TEST_F(ComputerGuiTest, ScrollIsOneWheelClickPerNotch) {
  auto down = run(scroll({500, 400}, 3, 0));
  ASSERT_TRUE(down) << down.error();
  std::vector<std::string> three_down;
  for (int i = 0; i < 3; ++i) {
    three_down.push_back("press 5 640 512");
    three_down.push_back("release 5 640 512");
  }
  EXPECT_EQ(m_window.events_so_far(), three_down);

  auto left = run(scroll({500, 400}, 0, -1));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(m_window.events_so_far(), (std::vector<std::string>{"press 6 640 512", "release 6 640 512"}));

  auto up_right = run(scroll({500, 400}, -1, 1));
  ASSERT_TRUE(up_right) << up_right.error();
  EXPECT_EQ(m_window.events_so_far(), (std::vector<std::string>{"press 4 640 512", "release 4 640 512",
                                                                "press 7 640 512", "release 7 640 512"}));
}

TEST_F(ComputerGuiTest, TypedTextArrivesAsThoseCharactersWithOneLineBreak) {
  for (std::string text : {"привет\nмир", "привет\r\nмир"}) {
    SCOPED_TRACE(text);
    m_window.clear();
    auto at = run(TypeStep{text});
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(m_window.text(), "\"привет\\nмир\"");
  }
}

// More distinct characters than the keyboard has spare keycodes: the keycodes are lent again,
// and every character still arrives as itself.
TEST_F(ComputerGuiTest, TypedTextWithManyDistinctCharacters) {
  std::string text;
  for (char32_t c = U'Ā'; c < U'Ā' + 120; ++c) append_code_point(text, c);  // Latin Extended-A
  for (char32_t c = U'А'; c <= U'я'; ++c) append_code_point(text, c);
  text += "AbC 1+2=3 «ё»";
  auto at = run(TypeStep{text});
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(m_window.text(), "\"" + text + "\"");
}

TEST_F(ComputerGuiTest, ShortcutsUseThePhysicalKeyInAnyLayout) {
  int us_a = m_witness.keycode_of(XK_a);
  ASSERT_NE(us_a, 0);
  auto ctrl_a = [&](Modifier held) {
    auto at = run(KeysStep{{KeyCombo{{held}, PhysicalKey{'a'}}}});
    EXPECT_TRUE(at) << at.error();
    auto events = m_window.events_so_far();
    EXPECT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
    if (events.size() != 4) return -1;
    EXPECT_TRUE(events[0].starts_with("keydown Control_L ")) << events[0];
    // The key at a's place, pressed with Control (4) in the state.
    std::istringstream key(events[1]);
    std::string kind, keysym;  // the keysym Tk reports with Control held ignores the group
    int keycode = 0, state = 0;
    key >> kind >> keysym >> keycode >> state;
    EXPECT_EQ(kind, "keydown");
    EXPECT_EQ(keycode, us_a);
    EXPECT_TRUE(state & ControlMask) << events[1];
    return (state >> 13) & 3;  // the keyboard group active (XKB keeps it in bits 13 and 14)
  };
  EXPECT_EQ(ctrl_a(Modifier::control), 0);
  EXPECT_EQ(ctrl_a(Modifier::command), 0);

  // With the Russian group active, the same key; alone it types ф there.
  ASSERT_EQ(run_output({"setxkbmap", "us,ru"}), "");
  ASSERT_TRUE(XkbLockGroup(m_witness.display(), XkbUseCoreKbd, 1));
  XSync(m_witness.display(), False);
  EXPECT_EQ(ctrl_a(Modifier::control), 1);
  auto alone = run(KeysStep{{KeyCombo{{}, PhysicalKey{'a'}}}});
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(m_window.text(), "\"ф\"");
}

TEST_F(ComputerGuiTest, KeyCombinationsNamedKeysAndCharacters) {
  auto at = run(KeysStep{{KeyCombo{{}, TypedChar{U'ж'}}, KeyCombo{{}, NamedKey::return_key},
                          KeyCombo{{Modifier::shift}, PhysicalKey{'q'}}, KeyCombo{{}, TypedChar{U'+'}}}});
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(m_window.text(), "\"ж\\nQ+\"");
}

TEST_F(ComputerGuiTest, PointerMovedByTheUserStopsTheNextStep) {
  auto first = run(MoveStep{{500, 400}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, (DisplayPoint{640, 512}));

  // 24 pixels is still the agent's pointer.
  run_output({"xdotool", "mousemove", "664", "488"});
  auto near = run(MoveStep{{500, 400}});
  ASSERT_TRUE(near) << near.error();

  // 25 is the user's: nothing is pressed, and the step says so.
  run_output({"xdotool", "mousemove", "640", "537"});
  m_window.events_so_far();
  auto moved = run(click({100, 100}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kUserMovedMouseText);
  EXPECT_EQ(m_window.events_so_far(), std::vector<std::string>{});
  EXPECT_EQ(pointer_witness(), (DisplayPoint{640, 537}));
}

// The user takes over while a long line is typed: the typing stops before the next key, and the
// line is not typed to its end. Taking the pointer and taking the keyboard focus both count.
TEST_F(ComputerGuiTest, TakingOverMidTypeStopsTheTyping) {
  struct Case {
    const char* name;
    std::function<void()> take_over;
  };
  OtherWindow other(m_witness.display());
  Window focus_before = 0;
  int revert = 0;
  XGetInputFocus(m_witness.display(), &focus_before, &revert);
  const Case cases[] = {
      {"pointer moved", [] { run_output({"xdotool", "mousemove_relative", "--", "200", "150"}); }},
      // To another window, as a click on it would: the window manager hands a focus that went to
      // no window straight back to the last one, sooner than the next key.
      {"focus moved", [&] { other.take_focus(); }},
  };
  // Long enough that a busy machine's late take-over still lands mid-line; typing stops there.
  const std::string line(4000, 'x');
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    XSetInputFocus(m_witness.display(), focus_before, RevertToParent, CurrentTime);
    XSync(m_witness.display(), False);
    m_window.clear();
    m_guard = {};
    std::optional<Result<DisplayPoint>> typed;
    std::thread typing([&] { typed = m_control->run_input_steps(TypeStep{line}, kShotWidth, kShotHeight, m_guard); });
    // The first key has arrived: the user takes over.
    bool started = m_window.next_matching([](const std::string& event) { return event.starts_with("keydown"); })
                       .has_value();
    one.take_over();
    typing.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(typed.has_value());
    ASSERT_FALSE(*typed);
    EXPECT_EQ(typed->error(), kUserMovedMouseText);
    EXPECT_EQ(m_witness.held(), "");
    XSetInputFocus(m_witness.display(), focus_before, RevertToParent, CurrentTime);
    XSync(m_witness.display(), False);
    std::string text = m_window.text();
    EXPECT_LT(text.size(), line.size() + 2) << "the whole line was typed";
  }
}

TEST_F(ComputerGuiTest, CursorPositionWithTheDisplaySize) {
  run_output({"xdotool", "mousemove", "640", "512"});
  auto cursor = m_control->read_cursor_position();
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(cursor->x, 640);
  EXPECT_EQ(cursor->y, 512);
  EXPECT_EQ(cursor->display_width, 1280u);
  EXPECT_EQ(cursor->display_height, 1024u);
}

TEST(ComputerStatusTest, UnderTheXServer) {
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv x11("XDG_SESSION_TYPE", "x11");
  ComputerStatus status = computer_status();
  EXPECT_TRUE(status.supported);
  EXPECT_TRUE(status.input);
  EXPECT_TRUE(status.screen);

  ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  EXPECT_FALSE(computer_status().supported);
}

TEST(ComputerStatusTest, WithoutADisplay) {
  auto control = make_x11_computer_control();
  {
    ScopedEnv no_display("DISPLAY", nullptr);
    ComputerStatus status = computer_status();
    EXPECT_FALSE(status.supported);
    EXPECT_FALSE(status.input);
    EXPECT_FALSE(status.screen);
    auto shot = control->take_screenshot();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), "снимок экрана не запустился: переменная DISPLAY не задана, дисплея X11 нет");
    auto cursor = control->read_cursor_position();
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error(), "мышь и клавиатура недоступны: переменная DISPLAY не задана, дисплея X11 нет");
  }
  ScopedEnv gone("DISPLAY", ":4095");
  EXPECT_FALSE(computer_status().supported);
  auto step = control->run_input_steps(MoveStep{{1, 1}}, kShotWidth, kShotHeight, {});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "мышь и клавиатура недоступны: не открылся дисплей X11 «:4095»");
  auto shot = control->take_screenshot();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "снимок экрана не запустился: не открылся дисплей X11 «:4095»");
}

TEST(ComputerRequestTest, NothingToGrant) {
  EXPECT_TRUE(computer_request("input"));
  EXPECT_TRUE(computer_request("screen"));
  auto other = computer_request("x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "неизвестное разрешение «x»");
}

}  // namespace
}  // namespace velmo::platform

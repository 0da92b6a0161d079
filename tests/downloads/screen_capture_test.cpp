// capture_screen against the real scrot on the GUI session's X server (label gui): the program
// runs on the headless back end, the user's drag and keys come from xdotool. scrot's selection
// has begun once its cursor is on the screen, which XFixes reports.
#include "runtime/process.hpp"
#include "support/account_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Gives the tool's stdout followed by its stderr, or the error text when it could not be run. The
// exit code is not looked at, so a failing tool shows up only as text that differs from what the
// test expects.
std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = 20s});
  if (!run) return run.error();
  return run->out + run->err;
}

// The cursor shown on the X screen, which a program that grabs the pointer replaces.
class ScreenCursor {
 public:
  ScreenCursor() : m_display(XOpenDisplay(nullptr)) {
    // Leaving early keeps m_usual at 0, which is how ready() tells that there is no display or no
    // XFixes.
    if (!m_display) return;
    int errors = 0;
    if (!XFixesQueryExtension(m_display, &m_event_base, &errors)) return;
    int major = 0, minor = 0;
    XFixesQueryVersion(m_display, &major, &minor);
    // Ask for the events before reading the serial: a cursor change between the two steps would
    // otherwise go unreported.
    XFixesSelectCursorInput(m_display, DefaultRootWindow(m_display), XFixesDisplayCursorNotifyMask);
    // The cursor of this moment counts as the usual one, so the object has to be made before a
    // capture starts.
    m_usual = serial();
  }
  ~ScreenCursor() {
    if (m_display) XCloseDisplay(m_display);
  }
  bool ready() const { return m_display && m_usual != 0; }

  // Waits until the cursor is another than the usual one (`changed`) or the usual one again.
  bool wait(bool changed, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The serial decides and the events only wake the loop. With a usual serial of 7 and `changed`
    // true, 7 keeps waiting and 9 ends the wait; with `changed` false it is the other way round.
    while ((serial() != m_usual) != changed) {
      // The deadline is fixed once, so repeated wake-ups shorten the next poll instead of
      // extending the whole wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
      // The events' contents do not matter, but they must be taken off the connection, or the next
      // poll would return at once for old ones.
      while (XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
      }
    }
    return true;
  }

 private:
  unsigned long serial() {
    XFixesCursorImage* image = XFixesGetCursorImage(m_display);
    if (!image) return 0;
    unsigned long out = image->cursor_serial;
    XFree(image);
    return out;
  }

  Display* m_display;
  int m_event_base = 0;
  unsigned long m_usual = 0;
};

class ScreenCaptureTest : public testing::AccountTest {
 protected:
  // Runs after the members are set up, so TMPDIR already names this folder; it has to exist before
  // a test calls start().
  ScreenCaptureTest() { fs::create_directories(m_root / "tmp"); }

  // Starts capture_screen and answers the name of its reply channel.
  std::string start_capture() {
    // Each capture gets its own channel ("capture-1", "capture-2"), so a late reply to one cannot
    // be taken for the other's. The answer to the call itself carries no picture; that comes
    // through wait_reply on this name.
    std::string channel = "capture-" + std::to_string(++m_captures);
    auto answer = call("capture_screen", {{"reply", desktop::channel_ref(channel)}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return channel;
  }
  bool visible(std::string_view label) const {
    // A window the back end does not know counts as not visible.
    auto window = program->backend().window(label);
    return window && window->visible;
  }

  TempDir m_root;
  // Declared after m_root because its value is built from it.
  ScopedEnv m_tmpdir{"TMPDIR", (m_root / "tmp").c_str()};
  int m_captures = 0;
};

TEST_F(ScreenCaptureTest, ADragGivesThePictureAndEscapeGivesNullWithTheWindowsBackEitherWay) {
  ScreenCursor cursor;
  ASSERT_TRUE(cursor.ready()) << "no X display with XFixes";
  start();
  ASSERT_TRUE(call("ui_ready").ok);
  ASSERT_TRUE(call("quick_toggle").ok);
  // Both windows must be seen on the screen first, otherwise finding them hidden during the
  // selection would prove nothing.
  ASSERT_TRUE(testing::StartedProgram::eventually([&] { return visible("main") && visible("quick"); }, 60s));

  std::string dragged = start_capture();
  ASSERT_TRUE(cursor.wait(true)) << "scrot's selection never began";
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(visible("quick"));
  // The drag runs from (100, 100) to (300, 250), which makes the 200x150 picture checked below;
  // the stop at (200, 150) moves the pointer while the button is held.
  run_output({"xdotool", "mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150", "mousemove", "300",
              "250", "mouseup", "1"});
  auto picture = wait_reply(dragged);
  ASSERT_EQ(picture["ok"], true) << picture;
  fs::path path = picture["value"].get<std::string>();
  // The picture lies one folder below TMPDIR, hence the two steps up.
  EXPECT_EQ(path.parent_path().parent_path(), m_root / "tmp");
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("velmo-shots-")) << path;
  EXPECT_TRUE(path.filename().string().starts_with("Снимок экрана ")) << path;
  EXPECT_EQ(run_output({"identify", "-format", "%m %wx%h", path.string()}), "PNG 200x150");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(visible("quick"));

  // The first selection's cursor must be gone, or the next wait(true) could end on it before the
  // second selection has begun.
  ASSERT_TRUE(cursor.wait(false));
  std::string escaped = start_capture();
  ASSERT_TRUE(cursor.wait(true)) << "scrot's selection never began";
  run_output({"xdotool", "key", "Escape"});
  EXPECT_EQ(wait_reply(escaped), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(visible("quick"));
  // The cancelled capture must not leave a second file beside the first picture.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmo

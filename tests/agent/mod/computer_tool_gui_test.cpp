// The Computer tool on a real X display: the GUI session's own Xvfb of 1280 × 1024, the control
// the turn start makes, and xdotool as the pointer's witness.
#include "agent/mod/computer_tool.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/process.hpp"
#include "runtime/wait.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace computer_tool_gui_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using tools::ToolOutput;

// The 1280 × 1024 display is shown at 1/1.28 of its size. Each coordinate a test passes is
// therefore multiplied by 1.28 on its way to the display.
constexpr std::string_view kShown = "Снимок экрана 1000×800 приложен ниже: координаты действий — в его пикселях.";

// Returns whatever the command printed, or the reason it did not run, as one text. The exit status
// is not looked at: a failed command shows up as an unexpected text in the caller's comparison,
// where it can be read.
std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = 20s});
  if (!run) return run.error();
  return run->out + run->err;
}

// Where xdotool finds the pointer, as "x,y".
std::string pointer() {
  // The --shell form prints one NAME=value per line, which the loop below picks apart. If xdotool
  // fails, both parts stay empty and the result is just ",".
  const std::string out = run_output({"xdotool", "getmouselocation", "--shell"});
  std::string x, y;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // The last line may lack a line break and then runs to the end of the output.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("X=")) x = line.substr(2);
    if (line.starts_with("Y=")) y = line.substr(2);
    at = end + 1;
  }
  return x + "," + y;
}

// The full-screen window of the GUI tests, which has the keyboard focus and tells its text field's
// content after the release of F12.
class TextWindow {
 public:
  TextWindow() {
    // The child's output pipe is how the window reports back. If the process cannot be started,
    // m_child stays empty and ready() says false.
    auto child = rt::spawn_process(
        {.argv = {"/usr/bin/python3", (velmo::testing::source_dir() / "tests/support/gui/input_window.py").string()},
         .stdin_mode = rt::Stdio::pipe,
         .stdout_mode = rt::Stdio::pipe});
    if (child) m_child.emplace(std::move(*child));
  }

  // To be called, and checked, before text(): this is where m_child is tested, and line_starting()
  // uses it without asking again.
  bool ready() { return m_child && line_starting("ready"); }

  // The field's content once the window has handled every key sent before.
  std::string text() {
    // F12 goes the same way as the keys typed before it and is handled after them. An answer to it
    // means that the earlier ones are already in the field.
    run_output({"xdotool", "key", "F12"});
    std::optional<std::string> line = line_starting("text ");
    if (!line) return "(no text from the window)";
    // The 5 characters of "text " are cut off. The rest is a JSON string, so a content with line
    // breaks still arrives as one line.
    return json::parse(line->substr(5)).get<std::string>();
  }

 private:
  // The next line that starts with `prefix`; nothing when the window ends or none comes within a
  // deadline that only catches a hang.
  std::optional<std::string> line_starting(std::string_view prefix) {
    // Set once for the whole search, so a window that keeps printing other lines cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      // Lines already in the buffer are used up before any new read. Those without the prefix are
      // dropped for good.
      for (std::size_t end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n')) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const rt::Timeout left = rt::time_left(deadline);
      const int fd = m_child->stdout_pipe().get();
      if (rt::wait_fd(fd, POLLIN, {}, left) != rt::WaitResult::ready) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      // Zero means that the window closed its output, a negative value that the read failed.
      if (got <= 0) return std::nullopt;
      // A read can end in the middle of a line. The unfinished part waits here for the next read,
      // and whatever follows a returned line waits for the next call.
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::optional<rt::Child> m_child;
  std::string m_buffer;
};

class ComputerToolOnX11 : public ::testing::Test {
 protected:
  // Each test gets a new state over a real X11 control, so no test starts with another's
  // screenshot or stopped mouse.
  ComputerToolOnX11() {
    m_context.attachments_dir = m_attachments.path();
    m_context.computer = std::make_shared<ComputerUseState>(platform::make_x11_computer_control());
  }

  ToolOutput call(const json& input) { return computer_tool_call(m_context, input, {}); }

  velmo::testing::TempDir m_attachments;
  TurnContext m_context;
};

TEST_F(ComputerToolOnX11, ActionsBeginWithAScreenshotAndEndWithOne) {
  // Puts the pointer at a known place, away from the target of the click, so that a click that
  // went through in spite of the refusal would be seen.
  run_output({"xdotool", "mousemove", "10", "20"});
  ASSERT_EQ(pointer(), "10,20");
  ToolOutput early = call({{"action", "left_click"}, {"coordinate", {500, 400}}});
  EXPECT_TRUE(early.is_error);
  EXPECT_EQ(early.text, "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.");
  EXPECT_EQ(pointer(), "10,20") << "the mouse was not touched";

  ToolOutput shot = call({{"action", "screenshot"}});
  ASSERT_FALSE(shot.is_error) << shot.text;
  EXPECT_EQ(shot.text, kShown);
  // Compared as text because the order of the fields counts: width comes before height, which
  // sorted keys would not give.
  EXPECT_EQ(shot.meta.dump(), R"({"action":"screenshot","width":1000,"height":800})");
  ASSERT_TRUE(shot.image);
  EXPECT_EQ(shot.image->name, "screen.jpg");
  // ImageMagick reads the stored file itself, so its format and size are checked independently of
  // what the tool claims.
  EXPECT_EQ(run_output({"identify", "-format", "%m %wx%h", shot.image->path}), "JPEG 1000x800");

  ToolOutput click = call({{"action", "left_click"}, {"coordinate", {500, 400}}});
  ASSERT_FALSE(click.is_error) << click.text;
  EXPECT_EQ(click.text, "Клик в точке 500, 400. " + std::string(kShown));
  // 500 × 1.28 = 640 and 400 × 1.28 = 512: the point given in the shot's pixels was mapped to the
  // display's.
  EXPECT_EQ(pointer(), "640,512");

  ToolOutput cursor = call({{"action", "cursor_position"}});
  // The way back: 640 / 1.28 = 500 and 512 / 1.28 = 400. This action reports a position and takes
  // no new screenshot.
  EXPECT_EQ(cursor.text, "Курсор в точке [500, 400] снимка 1000×800.");
  EXPECT_EQ(cursor.meta.dump(), R"({"action":"cursor_position","x":500,"y":400})");

  ToolOutput waited = call({{"action", "wait"}, {"duration", 0}});
  EXPECT_EQ(waited.text, "Подождал 0 с. " + std::string(kShown));
}

// The user takes the mouse back between two actions: that action and every later one are refused.
TEST_F(ComputerToolOnX11, TheUsersMouseStopsTheRestOfTheReply) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  ASSERT_FALSE(call({{"action", "mouse_move"}, {"coordinate", {500, 400}}}).is_error);
  // The move before left the pointer at 640,512. This one, made outside the tool, puts it 25
  // pixels to the right, as a user's hand would.
  run_output({"xdotool", "mousemove", "665", "512"});
  const std::string stopped =
      "Пользователь сдвинул мышь — управление компьютером в этом ответе остановлено. Не пытайся продолжать: коротко "
      "скажи, что успел сделать, и спроси, продолжать ли.";
  EXPECT_EQ(call({{"action", "left_click"}, {"coordinate", {10, 10}}}).text, stopped);
  EXPECT_EQ(pointer(), "665,512");
  // Refused too, although a screenshot does not touch the mouse: the stop covers the rest of the
  // reply.
  EXPECT_EQ(call({{"action", "screenshot"}}).text, stopped);
}

// Two chats type at once: one waits for the other, so their texts never mix.
TEST_F(ComputerToolOnX11, TwoTurnsTypingAtOnceTakeTurns) {
  TextWindow window;
  ASSERT_TRUE(window.ready()) << "the window never got ready";
  // The second turn has its own state and its own control. The two share only the program and the
  // display, so the taking of turns cannot come from either object.
  TurnContext other;
  other.attachments_dir = m_attachments.path();
  other.computer = std::make_shared<ComputerUseState>(platform::make_x11_computer_control());
  // Each turn needs its own screenshot before it may type.
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  ASSERT_FALSE(computer_tool_call(other, {{"action", "screenshot"}}, {}).is_error);

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // The context is captured by reference. That holds because both contexts are declared before the
  // futures, whose destructors wait for the threads.
  auto type = [&](TurnContext& context, std::string text) {
    return std::async(std::launch::async, [&context, text = std::move(text), start] {
      start.wait();
      return computer_tool_call(context, {{"action", "type"}, {"text", text}}, {});
    });
  };
  auto first = type(m_context, "aaaa");
  auto second = type(other, "bbbb");
  // Lets both threads go at once, so that they really compete for the screen.
  go.set_value();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().text, "Ввёл 4 симв. " + std::string(kShown));
  EXPECT_EQ(second.get().text, "Ввёл 4 симв. " + std::string(kShown));
  const std::string typed = window.text();
  // Either may go first. Only a mixture such as "abab" would mean that both typed at the same
  // time.
  EXPECT_TRUE(typed == "aaaabbbb" || typed == "bbbbaaaa") << typed;
}

}  // namespace
}  // namespace computer_tool_gui_test

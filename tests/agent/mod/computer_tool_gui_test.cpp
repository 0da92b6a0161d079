// The Computer tool on a real X display: the GUI session's own Xvfb of 1280 × 1024, the control
// the turn start makes, and xdotool as the pointer's witness.
#include "agent/mod/computer_tool.hpp"

#include "agent/mod/turn_context.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace computer_tool_gui_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using tools::ToolOutput;

constexpr std::string_view kShown = "Снимок экрана 1000×800 приложен ниже: координаты действий — в его пикселях.";

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = 20s});
  if (!run) return run.error();
  return run->out + run->err;
}

// Where xdotool finds the pointer, as "x,y".
std::string pointer() {
  const std::string out = run_output({"xdotool", "getmouselocation", "--shell"});
  std::string x, y;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("X=")) x = line.substr(2);
    if (line.starts_with("Y=")) y = line.substr(2);
    at = end + 1;
  }
  return x + "," + y;
}

class ComputerToolOnX11 : public ::testing::Test {
 protected:
  ComputerToolOnX11() {
    m_context.attachments_dir = m_attachments.path();
    m_context.computer = std::make_shared<ComputerUseState>(platform::make_x11_computer_control());
  }

  ToolOutput call(const json& input) { return computer_tool_call(m_context, input, {}); }

  velmo::testing::TempDir m_attachments;
  TurnContext m_context;
};

TEST_F(ComputerToolOnX11, ActionsBeginWithAScreenshotAndEndWithOne) {
  run_output({"xdotool", "mousemove", "10", "20"});
  ASSERT_EQ(pointer(), "10,20");
  ToolOutput early = call({{"action", "left_click"}, {"coordinate", {500, 400}}});
  EXPECT_TRUE(early.is_error);
  EXPECT_EQ(early.text, "Сначала сделай снимок экрана (action screenshot): координаты — в его пикселях.");
  EXPECT_EQ(pointer(), "10,20") << "the mouse was not touched";

  ToolOutput shot = call({{"action", "screenshot"}});
  ASSERT_FALSE(shot.is_error) << shot.text;
  EXPECT_EQ(shot.text, kShown);
  EXPECT_EQ(shot.meta.dump(), R"({"action":"screenshot","width":1000,"height":800})");
  ASSERT_TRUE(shot.image);
  EXPECT_EQ(shot.image->name, "screen.jpg");
  EXPECT_EQ(run_output({"identify", "-format", "%m %wx%h", shot.image->path}), "JPEG 1000x800");

  ToolOutput click = call({{"action", "left_click"}, {"coordinate", {500, 400}}});
  ASSERT_FALSE(click.is_error) << click.text;
  EXPECT_EQ(click.text, "Клик в точке 500, 400. " + std::string(kShown));
  EXPECT_EQ(pointer(), "640,512");

  ToolOutput cursor = call({{"action", "cursor_position"}});
  EXPECT_EQ(cursor.text, "Курсор в точке [500, 400] снимка 1000×800.");
  EXPECT_EQ(cursor.meta.dump(), R"({"action":"cursor_position","x":500,"y":400})");

  ToolOutput waited = call({{"action", "wait"}, {"duration", 0}});
  EXPECT_EQ(waited.text, "Подождал 0 с. " + std::string(kShown));
}

// The user takes the mouse back between two actions: that action and every later one are refused.
TEST_F(ComputerToolOnX11, TheUsersMouseStopsTheRestOfTheReply) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  ASSERT_FALSE(call({{"action", "mouse_move"}, {"coordinate", {500, 400}}}).is_error);
  run_output({"xdotool", "mousemove", "665", "512"});
  const std::string stopped =
      "Пользователь сдвинул мышь — управление компьютером в этом ответе остановлено. Не пытайся продолжать: коротко "
      "скажи, что успел сделать, и спроси, продолжать ли.";
  EXPECT_EQ(call({{"action", "left_click"}, {"coordinate", {10, 10}}}).text, stopped);
  EXPECT_EQ(pointer(), "665,512");
  EXPECT_EQ(call({{"action", "screenshot"}}).text, stopped);
}

}  // namespace
}  // namespace computer_tool_gui_test

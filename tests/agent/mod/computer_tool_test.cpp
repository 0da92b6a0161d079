// The Computer tool of a turn over a recording control: the screenshot that every action ends with,
// coordinates that need a screenshot first, the pointer mapped into the shot, the user's mouse
// stopping the rest of the reply, and one action at a time in the program.
#include "agent/mod/computer_tool.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/wait.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace computer_tool_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using tools::ToolOutput;

constexpr std::string_view kShotFirst =
    "Сначала сделай снимок экрана (action screenshot): координаты — в его "
    "пикселях.";
constexpr std::string_view kShown =
    "Снимок экрана 1000×800 приложен ниже: "
    "координаты действий — в его пикселях.";

// Three bytes to a pixel. The width is widened first so that the product is not computed in 32
// bits.
RgbImage grey_screen(std::uint32_t width, std::uint32_t height) {
  return RgbImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 128)};
}

// A screen of 1280 × 1024 with the pointer in its middle. Input steps are recorded; "type" steps
// also append their text to `typed` a character at a time, pausing between characters.
class FakeComputer final : public platform::ComputerControl {
 public:
  // What one call of run_input_steps was given. The shot's size is kept beside the step because
  // the step's coordinates are in the shot's pixels and mean nothing without it.
  struct Run {
    platform::InputStep step;
    std::uint32_t shot_width;
    std::uint32_t shot_height;
    platform::PointerGuard guard;
  };

  // At this size the tool's shot comes out as 1000 × 800, which the expected texts and coordinates
  // depend on.
  Result<RgbImage> shot = grey_screen(1280, 1024);
  // The control can fail in two ways, by returning an error and by throwing. The tool has to turn
  // both into an error result, so both can be set, here and for input.
  bool screenshot_throws = false;
  Result<platform::CursorPosition> cursor = platform::CursorPosition{640, 512, 1280, 1024};
  std::optional<std::string> input_failure;
  bool input_throws = false;
  // Returned by every successful step. The tool hands it back as the guard of its next step.
  platform::DisplayPoint pointer_after{640, 512};
  // Two fakes can share this text and its mutex, and then it shows in what order their characters
  // came. While it is empty, typing is only recorded.
  std::shared_ptr<std::string> typed;
  std::shared_ptr<std::mutex> typed_mutex;
  // Called in the middle of a step with that step's stop token, so a hook that blocks can still be
  // ended by stopping the turn.
  std::function<void(std::stop_token)> during_input;

  std::vector<Run> runs;
  int screenshots = 0;
  int cursor_reads = 0;

  Result<RgbImage> take_screenshot() override {
    ++screenshots;
    if (screenshot_throws) throw std::runtime_error("дисплей пропал");
    return shot;
  }

  Result<platform::DisplayPoint> run_input_steps(const platform::InputStep& step, std::uint32_t shot_width,
                                                 std::uint32_t shot_height, const platform::PointerGuard& guard,
                                                 std::stop_token stop) override {
    // Recorded before any failure, so `runs` counts attempts and not successes.
    runs.push_back({step, shot_width, shot_height, guard});
    if (input_throws) throw std::runtime_error("сбой");
    if (input_failure) return fail(*input_failure);
    if (during_input) during_input(stop);
    if (const auto* type = std::get_if<platform::TypeStep>(&step); type && typed) {
      for (char c : type->text) {
        {
          // Held for a single character and released before the pause. The fake itself thus leaves
          // room for another one to type in between, and only the tool can prevent that.
          std::lock_guard lock(*typed_mutex);
          typed->push_back(c);
        }
        rt::sleep_for(5ms, stop);
      }
    }
    return pointer_after;
  }

  Result<platform::CursorPosition> read_cursor_position() override {
    ++cursor_reads;
    return cursor;
  }
};

class ComputerTool : public ::testing::Test {
 protected:
  ComputerTool() { m_context = context_with(m_computer); }

  // Makes the context of a separate turn: a new state over the given control, with all turns of a
  // test storing their shots in the same folder.
  TurnContext context_with(const std::shared_ptr<FakeComputer>& computer) {
    TurnContext context;
    context.attachments_dir = m_attachments.path();
    // The state remembers the screenshot, the pointer and a stop by the user. A new one means that
    // the turn has seen nothing yet.
    context.computer = std::make_shared<ComputerUseState>(computer);
    return context;
  }

  ToolOutput call(const json& input, std::stop_token stop = {}) { return computer_tool_call(m_context, input, stop); }

  velmo::testing::TempDir m_attachments;
  std::shared_ptr<FakeComputer> m_computer = std::make_shared<FakeComputer>();
  TurnContext m_context;
};

TEST_F(ComputerTool, WithoutComputerUseItIsUnavailable) {
  // A context with no `computer` stands for a turn in which computer use is off.
  TurnContext context;
  ToolOutput result = computer_tool_call(context, {{"action", "screenshot"}}, {});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text,
            "Управление компьютером недоступно: оно выключено в "
            "настройках (Агент → Управление компьютером) или "
            "модель не видит картинки.");
}

TEST_F(ComputerTool, CoordinatesNeedAScreenshotFirst) {
  // The spaces in " cursor_position " show that the action's name is trimmed. "foo+c" is no valid
  // key, yet the answer is about the screenshot: that check comes before the keys are parsed.
  // After a screenshot the same input gets the modifier error, as a later test shows.
  for (const json& input : {json{{"action", "left_click"}, {"coordinate", {500, 400}}},
                            json{{"action", " cursor_position "}}, json{{"action", "key"}, {"text", "foo+c"}}}) {
    ToolOutput result = call(input);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, kShotFirst) << input.dump();
    EXPECT_TRUE(json(result.meta).is_null()) << input.dump();
  }
  // The refusal happens before the control is asked for anything.
  EXPECT_TRUE(m_computer->runs.empty());
  EXPECT_EQ(m_computer->cursor_reads, 0);
  EXPECT_EQ(m_computer->screenshots, 0);
}

TEST_F(ComputerTool, ScreenshotIsStoredAndItsPixelsBecomeTheCoordinates) {
  ToolOutput shot = call({{"action", "screenshot"}});
  ASSERT_FALSE(shot.is_error) << shot.text;
  EXPECT_EQ(shot.text, kShown);
  EXPECT_EQ(shot.meta.dump(), R"({"action":"screenshot","width":1000,"height":800})");
  ASSERT_TRUE(shot.image);
  EXPECT_EQ(shot.image->name, "screen.jpg");
  EXPECT_EQ(shot.image->mime, "image/jpeg");
  const std::string bytes = velmo::testing::read_file(shot.image->path);
  // The three bytes that every JPEG file starts with.
  EXPECT_TRUE(bytes.starts_with("\xFF\xD8\xFF")) << "a JPEG file";
  EXPECT_EQ(shot.image->size, bytes.size());
  EXPECT_EQ(std::filesystem::path(shot.image->path).parent_path(), m_attachments.path());

  // The pointer in the middle of the 1280 × 1024 screen is the middle of the 1000 × 800 shot.
  ToolOutput cursor = call({{"action", "cursor_position"}});
  EXPECT_FALSE(cursor.is_error);
  // 640 × 1000 / 1280 = 500 and 512 × 800 / 1024 = 400.
  EXPECT_EQ(cursor.text, "Курсор в точке [500, 400] снимка 1000×800.");
  EXPECT_EQ(cursor.meta.dump(), R"({"action":"cursor_position","x":500,"y":400})");
  EXPECT_FALSE(cursor.image);

  m_computer->cursor = fail("мышь и клавиатура недоступны: нет дисплея «:99»");
  cursor = call({{"action", "cursor_position"}});
  EXPECT_TRUE(cursor.is_error);
  EXPECT_EQ(cursor.text, "мышь и клавиатура недоступны: нет дисплея «:99»");
  // A failed reading of the cursor has no meta at all, unlike a failed input action, which still
  // names its action.
  EXPECT_TRUE(json(cursor.meta).is_null());
}

TEST_F(ComputerTool, InputActionRunsItsPlanThenShowsTheScreen) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  // Deliberately not the target of the click, which would be 640,512 on the display. The next
  // guard can then only come from what the control reported.
  m_computer->pointer_after = {700, 600};
  ToolOutput click = call({{"action", "left_click"}, {"coordinate", {500, 400}}});
  EXPECT_FALSE(click.is_error) << click.text;
  EXPECT_EQ(click.text, "Клик в точке 500, 400. " + std::string(kShown));
  EXPECT_EQ(click.meta.dump(), R"({"action":"left_click","width":1000,"height":800})");
  EXPECT_TRUE(click.image);

  ToolOutput typed = call({{"action", "type"}, {"text", "привет"}});
  // Characters are counted, not bytes: the word has 6 letters in 12 bytes.
  EXPECT_EQ(typed.text, "Ввёл 6 симв. " + std::string(kShown));
  ASSERT_EQ(m_computer->runs.size(), 2u);
  const FakeComputer::Run& first = m_computer->runs[0];
  // The step still carries the shot's pixels. Mapping them to the display is left to the control,
  // which gets the shot's size for it.
  EXPECT_EQ(first.step, platform::InputStep(platform::ClickStep{platform::MouseButton::left, 1, {500, 400}, {}}));
  EXPECT_EQ(first.shot_width, 1000u);
  EXPECT_EQ(first.shot_height, 800u);
  // A screenshot does not tell the tool where the pointer is, so the first input has nothing to
  // compare with.
  EXPECT_FALSE(first.guard.known);
  // The second step is guarded by where the first left the pointer.
  const FakeComputer::Run& second = m_computer->runs[1];
  EXPECT_EQ(second.step, platform::InputStep(platform::TypeStep{"привет"}));
  EXPECT_TRUE(second.guard.known);
  EXPECT_EQ(second.guard.x, 700);
  EXPECT_EQ(second.guard.y, 600);
}

TEST_F(ComputerTool, FailedActionsAreErrorsWithTheirAction) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  struct Case {
    json input;
    std::optional<std::string> input_failure;
    bool input_throws;
    std::string text;
  };
  // An error that the control returns is passed on word for word, while the text of an exception
  // gets "не получилось: " in front: "сбой" becomes "не получилось: сбой". The first two inputs
  // are turned down for what they ask, with the control set to succeed.
  const std::vector<Case> cases = {
      {{{"action", "key"}, {"text", "foo+c"}},
       std::nullopt,
       false,
       "«foo» — не клавиша-модификатор (cmd, ctrl, alt, shift, win)"},
      {{{"action", "zoom"}, {"coordinate", {1, 1}}},
       std::nullopt,
       false,
       "неизвестное действие «zoom»: screenshot, left_click, right_click, "
       "middle_click, double_click, triple_click, "
       "mouse_move, left_click_drag, type, key, scroll, wait, cursor_position"},
      {{{"action", "mouse_move"}, {"coordinate", {1, 1}}}, "не получилось: BadValue", false, "не получилось: BadValue"},
      {{{"action", "key"}, {"text", "Return"}}, "не получилось: BadValue", false, "не получилось: BadValue"},
      {{{"action", "key"}, {"text", "Return"}}, std::nullopt, true, "не получилось: сбой"},
  };
  for (const Case& c : cases) {
    // Both are set for every case, so no failure carries over into the next one.
    m_computer->input_failure = c.input_failure;
    m_computer->input_throws = c.input_throws;
    ToolOutput result = call(c.input);
    EXPECT_TRUE(result.is_error) << c.input.dump();
    EXPECT_EQ(result.text, c.text) << c.input.dump();
    // Only the action, without width and height, because a failed action ends without a
    // screenshot.
    EXPECT_EQ(json(result.meta), json({{"action", c.input["action"]}})) << c.input.dump();
    EXPECT_FALSE(result.image);
  }
}

TEST_F(ComputerTool, WaitSecondsDefaultAndLimits) {
  // A missing duration or one that is not a number, "5" in quotes included, means 1 second.
  // Numbers are held between 0 and 10, so -2 gives 0 and 30 gives 10, and fractions are kept.
  const std::vector<std::pair<json, double>> cases = {
      {json::object(), 1},        {{{"duration", -2}}, 0},  {{{"duration", 30}}, 10},
      {{{"duration", 2.5}}, 2.5}, {{{"duration", "5"}}, 1}, {{{"duration", nullptr}}, 1},
  };
  for (const auto& [input, seconds] : cases) EXPECT_EQ(computer_wait_seconds(input), seconds) << input.dump();
}

TEST_F(ComputerTool, WaitThenShowsTheScreen) {
  // No screenshot came before: waiting uses no coordinates and needs none. The answer names the
  // time after the limits, 0 and not -2.
  ToolOutput waited = call({{"action", "wait"}, {"duration", -2}});
  EXPECT_FALSE(waited.is_error) << waited.text;
  EXPECT_EQ(waited.text, "Подождал 0 с. " + std::string(kShown));
  EXPECT_EQ(waited.meta.dump(), R"({"action":"wait","width":1000,"height":800})");
  waited = call({{"action", "wait"}, {"duration", 0.25}});
  EXPECT_EQ(waited.text, "Подождал 0.25 с. " + std::string(kShown));
}

TEST_F(ComputerTool, ScreenshotFailuresCarryTheActionsPrefix) {
  m_computer->shot = fail("снимок экрана не запустился: нет дисплея «:99»");
  ToolOutput shot = call({{"action", "screenshot"}});
  EXPECT_TRUE(shot.is_error);
  EXPECT_EQ(shot.text, "снимок экрана не запустился: нет дисплея «:99»");
  EXPECT_EQ(shot.meta.dump(), R"({"action":"screenshot"})");
  ToolOutput waited = call({{"action", "wait"}, {"duration", 0}});
  // The wait itself was done, so its text stays in front of the screenshot's error.
  EXPECT_EQ(waited.text, "Подождал 0 с. снимок экрана не запустился: нет дисплея «:99»");
  EXPECT_EQ(waited.meta.dump(), R"({"action":"wait"})");

  // The exception comes before the failing `shot` is returned, so this checks the other way to
  // fail, with its own wording.
  m_computer->screenshot_throws = true;
  EXPECT_EQ(call({{"action", "screenshot"}}).text, "снимок экрана не получился: дисплей пропал");

  // A failed screenshot taught nothing: coordinates still need one.
  EXPECT_EQ(call({{"action", "left_click"}, {"coordinate", {1, 1}}}).text, kShotFirst);
}

TEST_F(ComputerTool, UserMovingTheMouseStopsTheRestOfTheReply) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  // This text is the only sign the control gives. The tool must recognise it among other failures
  // and stop the turn for good.
  m_computer->input_failure = platform::kUserMovedMouseText;
  ToolOutput moved = call({{"action", "left_click_drag"}, {"start_coordinate", {1, 1}}, {"coordinate", {9, 9}}});
  EXPECT_TRUE(moved.is_error);
  EXPECT_EQ(moved.text, platform::kUserMovedMouseText);
  EXPECT_EQ(moved.meta.dump(), R"({"action":"left_click_drag"})");

  // The control would succeed from here on, so the refusals below can come only from what the turn
  // remembers.
  m_computer->input_failure.reset();
  const int screenshots = m_computer->screenshots;
  // One action of each kind, among them those that never touch the mouse. All get the same text
  // and no meta.
  for (const json& input :
       {json{{"action", "screenshot"}}, json{{"action", "wait"}, {"duration", 0}}, json{{"action", "cursor_position"}},
        json{{"action", "mouse_move"}, {"coordinate", {1, 1}}}}) {
    ToolOutput later = call(input);
    EXPECT_TRUE(later.is_error);
    EXPECT_EQ(later.text, platform::kUserMovedMouseText) << input.dump();
    EXPECT_TRUE(json(later.meta).is_null());
  }
  EXPECT_EQ(m_computer->screenshots, screenshots);
  // The drag that was interrupted is the only step that ever reached the control.
  EXPECT_EQ(m_computer->runs.size(), 1u);
  EXPECT_EQ(m_computer->cursor_reads, 0);
}

// Two chats type at once: their texts follow one another, never mixed.
TEST_F(ComputerTool, TwoTurnsTypingAtOnceTakeTurns) {
  auto typed = std::make_shared<std::string>();
  auto typed_mutex = std::make_shared<std::mutex>();
  auto other = std::make_shared<FakeComputer>();
  TurnContext other_context = context_with(other);
  // Both fakes write to one text under one mutex, while each turn keeps its own control and state.
  // The order in that text is therefore the order of the two actions.
  for (const auto& computer : {m_computer, other}) {
    computer->shot = grey_screen(100, 80);
    computer->typed = typed;
    computer->typed_mutex = typed_mutex;
  }
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  ASSERT_FALSE(computer_tool_call(other_context, {{"action", "screenshot"}}, {}).is_error);

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto type = [&](TurnContext& context, const std::string& text) {
    return std::async(std::launch::async, [&context, text, start] {
      // Both threads wait for the same signal, so neither finishes typing before the other has
      // started.
      start.wait();
      return computer_tool_call(context, {{"action", "type"}, {"text", text}}, {});
    });
  };
  auto first = type(m_context, "aaaa");
  auto second = type(other_context, "bbbb");
  go.set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(first.get().is_error);
  EXPECT_FALSE(second.get().is_error);
  std::lock_guard lock(*typed_mutex);
  // With 5 ms after each character, four characters take about 20 ms. Two actions running side by
  // side would have ample time to mix their letters.
  EXPECT_TRUE(*typed == "aaaabbbb" || *typed == "bbbbaaaa") << *typed;
}

// A turn stopped while another turn's action holds the screen gives up without acting.
TEST_F(ComputerTool, AStoppedTurnStopsWaitingForTheScreen) {
  ASSERT_FALSE(call({{"action", "screenshot"}}).is_error);
  std::promise<void> entered;
  m_computer->during_input = [&](std::stop_token stop) {
    // A promise can be fulfilled only once, so this hook suits exactly one input step.
    entered.set_value();
    // Keeps the screen for a minute unless the holder is stopped, longer than any wait in this
    // test.
    rt::sleep_for(60s, stop);
  };
  std::stop_source holder_stop;
  auto holder = std::async(std::launch::async, [&] {
    return computer_tool_call(m_context, {{"action", "key"}, {"text", "a"}}, holder_stop.get_token());
  });
  // The second turn may start only when the first is known to be inside its action; otherwise it
  // could get the screen first.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  auto other = std::make_shared<FakeComputer>();
  TurnContext other_context = context_with(other);
  std::stop_source waiter_stop;
  auto waiter = std::async(std::launch::async, [&] {
    return computer_tool_call(other_context, {{"action", "screenshot"}}, waiter_stop.get_token());
  });
  // The stop may come before the waiter has reached the screen or while it waits there. The
  // outcome must be the same both times.
  waiter_stop.request_stop();
  // The holder sleeps for 60 seconds and this waits for at most 30. A result within that time
  // means the waiter gave up, not that the screen became free.
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().is_error);
  EXPECT_EQ(other->screenshots, 0);
  // Ends the holder's sleep at once, so the test does not sit out the minute.
  holder_stop.request_stop();
  ASSERT_EQ(holder.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace computer_tool_test

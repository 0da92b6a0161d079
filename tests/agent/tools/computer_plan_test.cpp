// The Computer tool's input actions as planned steps: every action's step and description, the keys
// and modifiers, the points checked against the shot, and each refusal's exact message.
#include "agent/tools/computer_plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace computer_plan_test {
namespace {

using namespace velmo::platform;
using nlohmann::json;
using velmo::tools::plan_computer_action;
using velmo::tools::PlannedStep;

// The two sizes differ, so a mix-up of the axes shows: x may go up to 1000, while y is already
// refused at 801.
constexpr std::uint32_t kWidth = 1000;
constexpr std::uint32_t kHeight = 800;

// One row of the table: an action with its JSON input, and the step and description that planning
// must give.
struct PlanCase {
  std::string action;
  json input;
  // Takes any of the step kinds, so one table serves clicks, moves, drags, typing, scrolling and
  // keys, and a step of the wrong kind fails the comparison just as a wrong field does.
  InputStep step;
  std::string description;
};

// The step and its description may differ in precision: 512.5, 299.5 stays as it is in the
// MoveStep, and only the text is rounded to 513, 300. Modifiers come out in the order they were
// written, parted by a plus or by blanks, and a click whose text is not a string (the 5) goes
// ahead without modifiers.
TEST(ComputerPlan, ActionsBecomeOneStepWithItsDescription) {
  // A ScrollStep holds the vertical amount before the horizontal one, with up and left negative.
  // The amount is clamped before it gets its sign: -4 with "up" becomes 1 and then -1, and 100
  // with "left" becomes 30 and then -30. A direction that is not a string counts as down. Typed
  // text is counted in characters: "привет\nмир" is 6 + 1 + 3 = 10, although it takes 19 bytes.
  const std::vector<PlanCase> cases = {
      {"left_click",
       {{"coordinate", {500, 400}}},
       ClickStep{MouseButton::left, 1, {500, 400}, {}},
       "Клик в точке 500, 400."},
      {"left_click",
       {{"coordinate", {10, 20}}, {"text", "shift+cmd"}},
       ClickStep{MouseButton::left, 1, {10, 20}, {Modifier::shift, Modifier::command}},
       "Клик в точке 10, 20."},
      {"right_click",
       {{"coordinate", {1, 2}}, {"text", " ctrl  alt "}},
       ClickStep{MouseButton::right, 1, {1, 2}, {Modifier::control, Modifier::option}},
       "Правый клик в точке 1, 2."},
      {"middle_click",
       {{"coordinate", {1, 2}}, {"text", 5}},
       ClickStep{MouseButton::middle, 1, {1, 2}, {}},
       "Средний клик в точке 1, 2."},
      {"double_click",
       {{"coordinate", {1, 2}}},
       ClickStep{MouseButton::left, 2, {1, 2}, {}},
       "Двойной клик в точке 1, 2."},
      {"triple_click",
       {{"coordinate", {1, 2}}},
       ClickStep{MouseButton::left, 3, {1, 2}, {}},
       "Тройной клик в точке 1, 2."},
      // A point on the far edge is its last pixel; numbers are taken from among other members.
      {"mouse_move", {{"coordinate", {1000, 800}}}, MoveStep{{999, 799}}, "Мышь в точке 999, 799."},
      {"mouse_move", {{"coordinate", {"x", 3, true, 4}}}, MoveStep{{3, 4}}, "Мышь в точке 3, 4."},
      {"mouse_move", {{"coordinate", {512.5, 299.5}}}, MoveStep{{512.5, 299.5}}, "Мышь в точке 513, 300."},
      {"left_click_drag",
       {{"start_coordinate", {1, 2}}, {"coordinate", {3, 4}}},
       DragStep{{1, 2}, {3, 4}},
       "Перетащил из 1, 2 в 3, 4."},
      {"type", {{"text", "привет\nмир"}}, TypeStep{"привет\nмир"}, "Ввёл 10 симв."},
      {"type", {{"text", std::string(5000, 'x')}}, TypeStep{std::string(5000, 'x')}, "Ввёл 5000 симв."},
      // Scroll: 3 notches down by default; whole amounts within 1 … 30, anything else 3.
      {"scroll", {{"coordinate", {5, 6}}}, ScrollStep{{5, 6}, 3, 0, {}}, "Прокрутил в точке 5, 6."},
      {"scroll",
       {{"coordinate", {5, 6}}, {"scroll_amount", 0}},
       ScrollStep{{5, 6}, 1, 0, {}},
       "Прокрутил в точке 5, 6."},
      {"scroll",
       {{"coordinate", {5, 6}}, {"scroll_amount", -4}, {"scroll_direction", "up"}},
       ScrollStep{{5, 6}, -1, 0, {}},
       "Прокрутил в точке 5, 6."},
      {"scroll",
       {{"coordinate", {5, 6}}, {"scroll_amount", 100}, {"scroll_direction", "left"}},
       ScrollStep{{5, 6}, 0, -30, {}},
       "Прокрутил в точке 5, 6."},
      {"scroll",
       {{"coordinate", {5, 6}}, {"scroll_amount", 2.5}, {"scroll_direction", "right"}},
       ScrollStep{{5, 6}, 0, 3, {}},
       "Прокрутил в точке 5, 6."},
      {"scroll",
       {{"coordinate", {5, 6}}, {"scroll_amount", "7"}, {"scroll_direction", 1}, {"text", "shift"}},
       ScrollStep{{5, 6}, 3, 0, {Modifier::shift}},
       "Прокрутил в точке 5, 6."},
      {"key", {{"text", "Return"}}, KeysStep{{KeyCombo{{}, NamedKey::return_key}}}, "Нажал Return."},
  };
  for (const PlanCase& c : cases) {
    auto planned = plan_computer_action(c.action, c.input, kWidth, kHeight);
    // Has to stop the test on a refusal, because the two checks below reach into the plan, which
    // is there only on success.
    ASSERT_TRUE(planned) << c.action << " " << c.input.dump() << ": " << planned.error();
    EXPECT_EQ(planned->step, c.step) << c.action << " " << c.input.dump();
    EXPECT_EQ(planned->description, c.description) << c.action << " " << c.input.dump();
  }
}

// A key text and the combinations it must become, in the order in which they are to be pressed.
struct KeysCase {
  std::string text;
  std::vector<KeyCombo> combos;
};

// Blanks, tabs and line feeds part the combinations, and plus signs part the keys within one. In
// "cmd++" the last plus is the key itself, the same TypedChar that the word "plus" gives. A
// modifier standing alone, as in "shift", becomes the key and leaves the modifier list empty.
// Latin letters and digits become a PhysicalKey, other single characters a TypedChar.
TEST(ComputerPlan, KeysAreCombinationsOfModifiersAndOneKey) {
  const std::vector<KeysCase> cases = {
      {"cmd+c", {{{Modifier::command}, PhysicalKey{'c'}}}},
      {"ctrl+shift+t Return", {{{Modifier::control, Modifier::shift}, PhysicalKey{'t'}}, {{}, NamedKey::return_key}}},
      {"cmd++", {{{Modifier::command}, TypedChar{U'+'}}}},
      {"ctrl+plus CTRL+Minus", {{{Modifier::control}, TypedChar{U'+'}}, {{Modifier::control}, TypedChar{U'-'}}}},
      {"shift", {{{}, Modifier::shift}}},
      {"Command+Option+Esc", {{{Modifier::command, Modifier::option}, NamedKey::escape}}},
      {"⌘+⇧+Z", {{{Modifier::command, Modifier::shift}, PhysicalKey{'z'}}}},
      {"Enter kp_enter ↵", {{{}, NamedKey::return_key}, {{}, NamedKey::return_key}, {{}, NamedKey::return_key}}},
      {"\tPage_Down  f12\n7", {{{}, NamedKey::page_down}, {{}, NamedKey::f12}, {{}, PhysicalKey{'7'}}}},
      {"ж", {{{}, TypedChar{U'ж'}}}},
      {"Ж", {{{}, TypedChar{U'Ж'}}}},  // only ASCII capitals are taken as their
                                       // small letters
      {"alt+/", {{{Modifier::option}, TypedChar{U'/'}}}},
  };
  for (const KeysCase& c : cases) {
    auto planned = plan_computer_action("key", {{"text", c.text}}, kWidth, kHeight);
    ASSERT_TRUE(planned) << c.text << ": " << planned.error();
    // The expected KeysStep is wrapped in an InputStep so that both sides of the comparison have
    // the same type.
    EXPECT_EQ(planned->step, InputStep(KeysStep{c.combos})) << c.text;
    // The description repeats the text just as it was sent, so the row with a tab and a line feed
    // keeps both in it.
    EXPECT_EQ(planned->description, "Нажал " + c.text + ".");
  }
}

// A call that must not be planned, with the whole message it must give.
struct RefusalCase {
  std::string action;
  json input;
  std::string message;
};

// When a call has several faults, the order of the checks decides which one is told: a scroll with
// neither a point nor a valid direction is refused for the missing point. One bad combination
// refuses the whole call, so the good "cmd+c" before "ctrl+x+y" gives no step.
TEST(ComputerPlan, MalformedCallsAreRefusedWithTheirMessage) {
  // This list names screenshot, wait and cursor_position too, yet the rows below expect them to be
  // refused like unknown names, as they have no input step to plan.
  const std::string unknown_action =
      ": screenshot, left_click, right_click, middle_click, double_click, "
      "triple_click, mouse_move, "
      "left_click_drag, type, key, scroll, wait, cursor_position";
  const std::string unknown_key =
      ": пиши как Return, Tab, Escape, Backspace, Delete, Space, Up, Down, "
      "Left, Right, Home, End, PageUp, PageDown, "
      "F1–F12, буква или цифра";
  // Several rows sit right beside an accepted value: 5001 characters against 5000, F13 against
  // F12, x 1001 against 1000. "ctrl+" leaves an empty key name and is refused, unlike "cmd++".
  // Action names are matched with their case, so "Left_Click" is unknown.
  const std::vector<RefusalCase> cases = {
      {"screenshot", json::object(), "неизвестное действие «screenshot»" + unknown_action},
      {"wait", json::object(), "неизвестное действие «wait»" + unknown_action},
      {"cursor_position", json::object(), "неизвестное действие «cursor_position»" + unknown_action},
      {"Left_Click", json::object(), "неизвестное действие «Left_Click»" + unknown_action},
      {"", json::object(), "неизвестное действие «»" + unknown_action},
      {"key", {{"text", "foo+c"}}, "«foo» — не клавиша-модификатор (cmd, ctrl, alt, shift, win)"},
      {"key", {{"text", "cmd+c ctrl+x+y"}}, "«x» — не клавиша-модификатор (cmd, ctrl, alt, shift, win)"},
      {"key", {{"text", "F13"}}, "неизвестная клавиша «F13»" + unknown_key},
      {"key", {{"text", "ctrl+"}}, "неизвестная клавиша «»" + unknown_key},
      {"key", {{"text", ""}}, "не задано, какие клавиши нажать (поле text)"},
      {"key", {{"text", " \n "}}, "не задано, какие клавиши нажать (поле text)"},
      {"key", json::object(), "не задано, какие клавиши нажать (поле text)"},
      {"type", {{"text", std::string(5001, 'x')}}, "за один раз — не больше 5000 символов"},
      {"type", {{"text", ""}}, "нужно поле «text» — что ввести"},
      {"type", {{"text", 12}}, "нужно поле «text» — что ввести"},
      {"scroll",
       {{"coordinate", {1, 1}}, {"scroll_direction", "sideways"}},
       "scroll_direction — up, down, left или right, а не «sideways»"},
      {"scroll", {{"scroll_direction", "sideways"}}, "нужно поле «coordinate»: [x, y] в пикселях снимка"},
      {"scroll", {{"coordinate", {1, 1}}, {"text", "ctrl+q"}}, "«q» — не клавиша-модификатор"},
      {"left_click", json::object(), "нужно поле «coordinate»: [x, y] в пикселях снимка"},
      {"left_click", {{"coordinate", "500, 400"}}, "нужно поле «coordinate»: [x, y] в пикселях снимка"},
      {"left_click", {{"coordinate", {1001, 0}}}, "точка [1001, 0] за пределами снимка 1000×800"},
      {"left_click", {{"coordinate", {0, 801}}}, "точка [0, 801] за пределами снимка 1000×800"},
      {"left_click", {{"coordinate", {-0.5, 1}}}, "точка [-0.5, 1] за пределами снимка 1000×800"},
      {"left_click", {{"coordinate", {-1, 5}}}, "точка [-1, 5] за пределами снимка 1000×800"},
      {"left_click", {{"coordinate", {"a", 5}}}, "«coordinate» — это [x, y]"},
      {"left_click", {{"coordinate", {1, 2, 3}}}, "«coordinate» — это [x, y]"},
      {"left_click", {{"coordinate", {1, 2}}, {"text", "shift+x"}}, "«x» — не клавиша-модификатор"},
      // The point comes before the modifiers.
      {"left_click", {{"coordinate", {-1, 2}}, {"text", "shift+x"}}, "точка [-1, 2] за пределами снимка 1000×800"},
      {"left_click_drag", {{"coordinate", {1, 2}}}, "нужно поле «start_coordinate»: [x, y] в пикселях снимка"},
      {"left_click_drag", {{"start_coordinate", {1, 2}}}, "нужно поле «coordinate»: [x, y] в пикселях снимка"},
  };
  for (const RefusalCase& c : cases) {
    auto planned = plan_computer_action(c.action, c.input, kWidth, kHeight);
    ASSERT_FALSE(planned) << c.action << " " << c.input.dump();
    // The text is compared in full, so any change of wording in the planner has to be made in this
    // table as well.
    EXPECT_EQ(planned.error(), c.message) << c.action << " " << c.input.dump();
  }
}

TEST(ComputerPlan, PointTextRoundsHalvesAwayFromZero) {
  EXPECT_EQ(velmo::tools::point_text(512.5, 299.5), "513, 300");
  EXPECT_EQ(velmo::tools::point_text(0.49, 999), "0, 999");
}

}  // namespace
}  // namespace computer_plan_test

// The agent's reach into the desktop: one planned input step (a click, a drag, typed text, keys,
// a scroll), and the narrow interface that takes screenshots, performs the steps and reads the
// pointer. The X11 implementation lives in x11_computer.cpp; nothing here needs X11 headers.
#pragma once

#include "common/result.hpp"
#include "common/rgb_image.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace velmo::platform {

// A point in pixels of the latest screenshot the model was shown (the reduced picture).
struct ShotPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ShotPoint&, const ShotPoint&) = default;
};

// Held keys. Command is pressed as Ctrl on Linux, Option as Alt.
enum class Modifier { command, control, option, shift };

// Keys named by their function rather than by a character.
enum class NamedKey {
  return_key,
  tab,
  escape,
  backspace,  // delete to the left
  forward_delete,
  space,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  caps_lock,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

// A letter or digit given by its position on the US keyboard ('a' … 'z', '0' … '9'): pressed by
// that physical key, so that shortcuts such as ctrl+c work whatever layout is active.
struct PhysicalKey {
  char position = 'a';
  friend bool operator==(const PhysicalKey&, const PhysicalKey&) = default;
};

// Any other single character, typed as that character.
struct TypedChar {
  char32_t code_point = 0;
  friend bool operator==(const TypedChar&, const TypedChar&) = default;
};

// A modifier alone is pressed as a key of its own.
using Key = std::variant<NamedKey, Modifier, PhysicalKey, TypedChar>;

// Modifiers held in the given order (released in reverse) around one key.
struct KeyCombo {
  std::vector<Modifier> modifiers;
  Key key;
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

enum class MouseButton { left, middle, right };

struct ClickStep {
  MouseButton button = MouseButton::left;
  int clicks = 1;  // 1, 2 or 3
  ShotPoint point;
  std::vector<Modifier> modifiers;
  friend bool operator==(const ClickStep&, const ClickStep&) = default;
};

struct MoveStep {
  ShotPoint point;
  friend bool operator==(const MoveStep&, const MoveStep&) = default;
};

// Always with the left button and without modifiers.
struct DragStep {
  ShotPoint start;
  ShotPoint end;
  friend bool operator==(const DragStep&, const DragStep&) = default;
};

// UTF-8 text; a line feed (optionally after a carriage return) is pressed as Return.
struct TypeStep {
  std::string text;
  friend bool operator==(const TypeStep&, const TypeStep&) = default;
};

struct KeysStep {
  std::vector<KeyCombo> combos;
  friend bool operator==(const KeysStep&, const KeysStep&) = default;
};

// Amounts in notches of the wheel: vertical positive downwards, horizontal positive to the right.
struct ScrollStep {
  ShotPoint point;
  int vertical = 0;
  int horizontal = 0;
  std::vector<Modifier> modifiers;
  friend bool operator==(const ScrollStep&, const ScrollStep&) = default;
};

using InputStep = std::variant<ClickStep, MoveStep, DragStep, TypeStep, KeysStep, ScrollStep>;

// A position on the display in whole pixels, origin at the top-left corner.
struct DisplayPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const DisplayPoint&, const DisplayPoint&) = default;
};

// Where the last input step of the turn left the pointer. A step refuses to run when the pointer
// has since moved by more than kPointerGuardSlack on either axis: the user took the mouse back.
struct PointerGuard {
  bool known = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

inline constexpr std::int32_t kPointerGuardSlack = 24;

struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
};

// The message of a step that found the pointer moved by the user.
inline constexpr const char* kUserMovedMouseText =
    "Пользователь сдвинул мышь — управление компьютером в этом ответе остановлено. Не пытайся "
    "продолжать: коротко скажи, что успел сделать, и спроси, продолжать ли.";

// Every operation blocks (pauses between events) and opens its own connection to the display, so
// an object may be used from any one thread at a time; run it on the pool for blocking jobs.
class ComputerControl {
 public:
  virtual ~ComputerControl() = default;

  // The whole screen at full resolution. Fails with "снимок экрана не запустился: {}" when there
  // is no display to capture.
  [[nodiscard]] virtual Result<RgbImage> take_screenshot() = 0;

  // Performs one step with the step's points given in pixels of a shot_width × shot_height
  // screenshot. Fails with kUserMovedMouseText (nothing pressed) when the pointer is not where
  // `guard` says, and with the same text part-way (nothing more pressed) when the user takes the
  // pointer between keys, clicks, parts of a drag or notches of a scroll, or moves the keyboard
  // focus while text is typed; with "мышь и клавиатура недоступны: {}" when there is no display or no
  // synthetic input, and with "не получилось: {}" when an event fails; held modifiers and buttons
  // are released in every case. A stop ends the step early (still releasing) with a failure.
  // Gives the pointer's position after the step, which the caller keeps as the next guard.
  [[nodiscard]] virtual Result<DisplayPoint> run_input_steps(const InputStep& step, std::uint32_t shot_width,
                                                             std::uint32_t shot_height, const PointerGuard& guard,
                                                             std::stop_token stop = {}) = 0;

  // The pointer with the display's size. Fails with "мышь и клавиатура недоступны: {}".
  [[nodiscard]] virtual Result<CursorPosition> read_cursor_position() = 0;
};

// The control of the X display named by DISPLAY. Creating it opens nothing.
[[nodiscard]] std::unique_ptr<ComputerControl> make_x11_computer_control();

}  // namespace velmo::platform

// The Computer tool's input actions turned into one planned input step with a short description, or
// refused with a message that tells the model how to correct the call. Pure: nothing here touches
// the display.
#pragma once

#include "common/result.hpp"
#include "platform/computer_control.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

// The most characters one "type" call enters.
inline constexpr std::size_t kMaxTypedChars = 5000;

struct PlannedStep {
  platform::InputStep step;
  std::string description;  // what was done, as the result tells the model
};

// Plans an input action ("left_click" … "scroll"); coordinates are pixels of a shot of shot_width ×
// shot_height. Any other action, the executor's own "screenshot", "wait" and "cursor_position"
// included, fails with the list of actions. The first failing member's message is the result.
[[nodiscard]] Result<PlannedStep> plan_computer_action(std::string_view action, const nlohmann::json& input,
                                                       std::uint32_t shot_width, std::uint32_t shot_height);

// The member `name` as [x, y] inside the shot; a point on its far edge is moved onto its last
// pixel. Fails with "нужно поле «{}»: …", "«{}» — это [x, y]" or "точка [{}, {}] за пределами …".
[[nodiscard]] Result<platform::ShotPoint> screenshot_point(const nlohmann::json& input, std::uint32_t shot_width,
                                                           std::uint32_t shot_height, std::string_view name);

// The modifiers held during a click or a scroll, in the text's order ("shift+cmd", "ctrl alt").
// Fails with "«{}» — не клавиша-модификатор".
[[nodiscard]] Result<std::vector<platform::Modifier>> parse_modifiers(std::string_view text);

// The modifier a lower-case name stands for ("cmd", "ctrl", "⌥" …); none for any other name.
std::optional<platform::Modifier> modifier_key(std::string_view name);

// A letter or digit by its physical position (capitals as their small letter); any other character
// typed as itself.
platform::Key char_key(char32_t c);

// "x, y" rounded to whole pixels, halves away from zero.
std::string point_text(double x, double y);

}  // namespace velmo::tools

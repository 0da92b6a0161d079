// The Computer tool of a turn: screenshots, synthetic input and the pointer through the turn's
// ComputerControl, one action at a time in the whole program.
#pragma once

#include "guarded/guarded.hpp"
#include "platform/computer_control.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <stop_token>

namespace velmo {

namespace tools {
struct ToolOutput;
}

struct TurnContext;

// What a turn's Computer calls have learnt so far.
struct ComputerUseProgress {
  bool shot_known = false;  // a screenshot was taken in this turn: coordinates refer to it
  std::uint32_t shot_width = 0;
  std::uint32_t shot_height = 0;
  platform::PointerGuard pointer;  // where the last input step left the pointer
  bool stopped = false;            // the user took the mouse back: refused for the rest of the reply
};

// One per turn that may control the screen; the turn's calls share it.
struct ComputerUseState {
  explicit ComputerUseState(std::shared_ptr<platform::ComputerControl> computer) : control(std::move(computer)) {}

  const std::shared_ptr<platform::ComputerControl> control;
  Guarded<ComputerUseProgress> progress;
};

// The seconds a "wait" call sleeps: its "duration" when that is a number, kept within 0 … 10; 1
// without one.
double computer_wait_seconds(const nlohmann::json& input);

// One Computer call of the turn. Every action but cursor_position and a refused one ends with a
// fresh screenshot stored as the attachment "screen.jpg"; every failure is an error result. A turn
// without computer use gets the text that says why it is unavailable.
tools::ToolOutput computer_tool_call(TurnContext& context, const nlohmann::json& input, std::stop_token stop);

}  // namespace velmo

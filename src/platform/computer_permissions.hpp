// Whether the agent can see and operate this desktop. On X11 there is nothing to grant: the
// answers are whether an X display opens outside a Wayland session, whether it has synthetic
// input (XTEST) and whether its root window can be read.
#pragma once

#include "common/result.hpp"

#include <string_view>

namespace velmo::platform {

struct ComputerStatus {
  bool supported = false;  // an X display opens and the session is not Wayland
  bool input = false;      // the display answers XTEST
  bool screen = false;     // one pixel of the root window can be read
};

// Never fails and opens no window: one short connection to the display named by DISPLAY.
ComputerStatus computer_status();

// Nothing to ask the user for: null for "input" and "screen", else "неизвестное разрешение «{}»".
[[nodiscard]] Status computer_request(std::string_view kind);

}  // namespace velmo::platform

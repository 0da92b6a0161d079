// A picture of an area of the screen that the user selects with the mouse.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Hides the program's visible windows, lets the user drag out an area (scrot on X11; Escape or
// any key cancels), shows the windows again and writes the picture as
// "Снимок экрана {ms}.png" into the private folder "velmo-shots-…" of the temporary folder. The
// value is the picture's path, or null when the user cancelled. Fails with the system's text
// for the folder or the file, or "не удалось сделать снимок: {}" when scrot cannot be run.
// Blocks until the user is done: run it as a task.
[[nodiscard]] Result<nlohmann::json> capture_screen(const desktop::AppHandle& app);

}  // namespace velmo

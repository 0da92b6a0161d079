// The menu-bar item (an AppIndicator item on Linux) with its menu.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The item's icon: a 44 × 44 PNG with an alpha channel, drawn as a template image.
std::span<const std::uint8_t> tray_icon_png();

// Builds the menu (nine entries, the two check items from the shortcut flag and from whether
// the program starts at login) and the item. The check items and the "update" item go into the
// Shell's lists. Fails with the first error of the desktop shell.
[[nodiscard]] Status build_tray_icon(const desktop::AppHandle& app);

}  // namespace velmo

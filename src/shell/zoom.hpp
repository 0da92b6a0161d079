// The zoom of the main window's web view, stored as the settings member `zoom`.
#pragma once

#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

inline constexpr std::string_view settings_changed_event = "settings:changed";

enum class ZoomChange { step, reset };

// A step adds `delta` to the stored zoom (kept within 0.7 ... 1.6); a reset goes back to 1.0.
// The stored value is applied and announced as "settings:changed" {zoom}. A failed write
// changes nothing.
void change_zoom(const desktop::AppHandle& app, ZoomChange change, double delta = 0);

// Sets the zoom of the main window's web view; nothing without that window; failures ignored.
void apply_zoom(const desktop::AppHandle& app, double factor);

}  // namespace velmo

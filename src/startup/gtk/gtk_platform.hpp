// The program's desktop on Linux: the GTK back end with the Linux add-ons.
#pragma once

#include "desktop/gtk/gtk_backend.hpp"
#include "startup/app_main.hpp"

#include <span>

namespace velmo {

// Opens the display and prepares the add-ons in their order: single instance (a second launch
// shows the main window), deep links, window state (never the quick window), notifications,
// opener, dialogs, launch at login (with "--hidden"), global shortcut (Alt+Space toggles the
// quick window). Fails when there is no display.
[[nodiscard]] Result<DesktopPlatform> gtk_platform(const AppContext& context, std::span<const char* const> arguments,
                                                   desktop::gtk::GtkBackendOptions options = {});

}  // namespace velmo

// The two windows: the main window, kept on its monitor and revealed once when the interface is
// ready, and the quick window, a small floating panel that is created on first use and toggled.
// Every function may be called from any thread; window operations run on the main thread and
// their failures are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
class Window;
struct WindowEvent;
}  // namespace desktop

namespace velmo {

inline constexpr std::string_view quick_window_label = "quick";
inline constexpr std::string_view ui_command_event = "ui:command";
inline constexpr std::string_view quick_shown_event = "quick:shown";

// Shrinks and re-centres a window that does not fit its monitor's work area or lies off it, and
// lowers its minimum size on screens too small for it. A maximised or full-screen window is left
// alone.
void fit_window_to_monitor(const desktop::AppHandle& app, const desktop::Window& window);

// Shows, un-minimises and focuses the main window (and counts as its first reveal).
void show_main_window(const desktop::AppHandle& app);

// The first showing of the main window: once per run, whoever calls first; never when the
// program started hidden; without focus after a relaunch by the updater.
void reveal_main_window(const desktop::AppHandle& app);

// Hides the quick window when it is visible and focused, or asked for the focus when it was last
// shown and the window manager has not answered yet (a second press right after the first);
// otherwise creates it when missing, places it on the monitor under the pointer, shows and
// focuses it, and emits "quick:shown".
void quick_toggle(const desktop::AppHandle& app);

// Hides the quick window; when no window is visible then, hides the whole application.
void quick_hide(const desktop::AppHandle& app);

// Makes the quick window 720 logical pixels wide and `height` (clamped to 76 ... 560) high.
void quick_resize(const desktop::AppHandle& app, double height);

// Emits "ui:command" {name, path} to every window, when the main window exists.
void emit_ui_command(const desktop::AppHandle& app, std::string_view name, std::optional<std::string> path);

// Keeps `path` as the pending route, shows the main window and sends it the command "open".
void open_in_main(const desktop::AppHandle& app, std::string path);

// The command ui_ready from the window `window_label`: from the main window, its first reveal
// and the pending route, handed over once; from any other window, nothing.
std::optional<std::string> ui_ready(const desktop::AppHandle& app, std::string_view window_label);

// The application's window-event handler: closing the main window hides it; its focus changes
// go to the activity record. A focus change of the quick window settles its pending focus. Other
// windows and events are left alone.
void shell_window_event(const desktop::Window& window, desktop::WindowEvent& event);

}  // namespace velmo

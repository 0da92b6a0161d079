// The quick window's global shortcut Alt+Space and the switch for starting at login, with the
// check marks of the menu-bar menu that mirror them.
#pragma once

#include "common/result.hpp"
#include "desktop/accelerator.hpp"
#include "desktop/global_shortcut.hpp"

#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The label of the quick window's shortcut in menus and messages.
inline constexpr std::string_view quick_shortcut_label = "Alt+Space";

// Alt+Space.
desktop::Accelerator quick_shortcut();

// The global-shortcut handler: a press of Alt+Space toggles the quick window.
void quick_shortcut_handler(const desktop::AppHandle& app, const desktop::Accelerator& shortcut,
                            desktop::ShortcutState state);

// Registers or unregisters Alt+Space, stores the outcome in the Shell flag and in the settings
// (`shortcut`, with `trayHintShown` from its flag), and refreshes the check marks. Fails with
// "Alt+Space занята другой программой: {}" when the combination is taken; the flag is then off.
[[nodiscard]] Result<bool> set_shortcut(const desktop::AppHandle& app, bool enabled);

// Switches starting at login; the check marks follow the real state. Fails with the service's
// text.
[[nodiscard]] Result<bool> set_autostart(const desktop::AppHandle& app, bool enabled);

// Sets the check marks from the live state: whether Alt+Space is registered now (not the
// setting), and whether the program starts at login (unknown counts as no).
void refresh_menu_checks(const desktop::AppHandle& app);

}  // namespace velmo

// The application menu: six submenus, shown as the main window's menu bar.
#pragma once

#include "common/result.hpp"
#include "desktop/menu.hpp"

#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

// What the standard "About" item shows.
desktop::AboutData about_panel(const desktop::AppHandle& app);

// Builds the submenus item by item, in order. The items the user may rebind go into the Shell's
// map by id; the "update" item goes into the Shell's list of update items. The system entries
// that mean nothing here (Services, Hide, Hide Others, Show All) are left out, with the
// separators that only framed them. Fails with the first error of the desktop shell.
[[nodiscard]] Result<std::vector<desktop::Submenu>> build_app_menu(const desktop::AppHandle& app);

}  // namespace velmo

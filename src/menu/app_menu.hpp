// The application menu's command items and what every menu item does when chosen.
#pragma once

#include "common/result.hpp"
#include "desktop/menu.hpp"

#include <optional>
#include <string>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Makes an application-menu command item. An item the user may rebind takes its accelerator
// from the key bindings (unreadable text: none; refused by the toolkit: the default) and is
// recorded in the Shell's map by id, replacing an older one; any other item takes `accelerator`
// and is not recorded. Fails with the toolkit's text.
[[nodiscard]] Result<desktop::MenuItem> app_menu_item(const desktop::AppHandle& app, std::string id, std::string label,
                                                      std::optional<desktop::Accelerator> accelerator = {});

// The menu-event handler of both menus, on the main thread; unknown ids do nothing and no
// action reports a failure.
void handle_menu_event(const desktop::AppHandle& app, const std::string& id);

}  // namespace velmo

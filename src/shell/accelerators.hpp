// The accelerators of the menu items the user may rebind. One rule everywhere (building the
// menus, changing the key bindings): text that cannot be read as an accelerator means none; an
// accelerator the toolkit refuses gives way to the item's default.
#pragma once

#include "common/result.hpp"
#include "desktop/menu.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

class Settings;

// The item's default accelerator text, or none when the id is not one the user may rebind.
std::optional<std::string_view> default_accelerator(std::string_view id);

// The accelerator the user wants for the item: the key binding when there is one (none for
// empty or unreadable text), else the default.
std::optional<desktop::Accelerator> wanted_accelerator(Settings& settings, std::string_view id,
                                                       std::string_view fallback);

// Makes a command item with `wanted`; when the toolkit refuses it, again with `fallback`. Fails
// with the toolkit's text when that fails too.
[[nodiscard]] Result<desktop::MenuItem> make_command_item(desktop::Menus& menus, std::string id, std::string label,
                                                          std::optional<desktop::Accelerator> wanted,
                                                          std::optional<desktop::Accelerator> fallback);

// Gives every recorded application-menu item the accelerator its key binding asks for now, on
// the main thread; the default where the toolkit refuses it.
void reapply_accelerators(const desktop::AppHandle& app);

}  // namespace velmo

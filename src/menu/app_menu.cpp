// Menu items and menu actions.
#include "menu/app_menu.hpp"

#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"
#include "shell/accelerators.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "shell/zoom.hpp"
#include "updates/updates.hpp"
#include "site/site.hpp"

#include <map>

namespace velmo {

namespace {

// Zoom-in passes it as it is and zoom-out negated, so one of each asks for opposite steps.
constexpr double zoom_step = 0.1;

// Menu ids whose command the interface carries out, with the name it is sent under and whether
// the main window comes forward first.
struct UiAction {
  std::string_view id;
  std::string_view command;
  bool show_main;
};

// handle_menu_event searches this table before its own chain of ids, so an id listed here never
// reaches that chain. Three commands differ from their ids: "sidebar", for example, is sent as
// "toggle-sidebar".
constexpr UiAction ui_actions[] = {
    {"new-chat", "new-chat", true},
    {"search", "search", true},
    {"attach", "attach", true},
    {"settings", "settings", true},
    {"screenshot", "screenshot", true},
    {"find", "find", false},
    {"back", "back", false},
    {"forward", "forward", false},
    {"sidebar", "toggle-sidebar", false},
    {"changes", "toggle-changes", false},
    {"terminal", "toggle-terminal", false},
};

void open_site_page(const desktop::AppHandle& app, std::string_view path) { (void)open_site(app, path); }

}  // namespace

Result<desktop::MenuItem> app_menu_item(const desktop::AppHandle& app, std::string id, std::string label,
                                        std::optional<desktop::Accelerator> accelerator) {
  desktop::Menus& menus = *app.services().menus;
  // A default accelerator is what marks an id as rebindable; without one the item is made directly
  // and the function ends before the map is touched.
  auto fallback_text = default_accelerator(id);
  if (!fallback_text) return menus.command_item(std::move(id), std::move(label), std::move(accelerator));

  auto wanted = wanted_accelerator(app.state<Settings>(), id, *fallback_text);
  desktop::MenuItem item =
      TRY(make_command_item(menus, id, std::move(label), wanted, desktop::parse_accelerator(*fallback_text)));
  // Runs only once the item exists, so a failed build leaves the older entry in place. The id is
  // moved here because this is its last use.
  app.state<Shell>().menu_items.lock()->insert_or_assign(std::move(id), item);
  return item;
}

// Ids are matched exactly. "shortcut" and "autostart" ask for the opposite of the current state,
// and an autostart state that cannot be read counts as off, so choosing the item then asks to turn
// it on.
void handle_menu_event(const desktop::AppHandle& app, const std::string& id) {
  for (const UiAction& action : ui_actions) {
    if (action.id != id) continue;
    // The window comes forward before the command is sent.
    if (action.show_main) show_main_window(app);
    emit_ui_command(app, action.command, std::nullopt);
    return;
  }
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quick") {
    quick_toggle(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "zoom-in") {
    change_zoom(app, ZoomChange::step, zoom_step);
  } else if (id == "zoom-out") {
    change_zoom(app, ZoomChange::step, -zoom_step);
  } else if (id == "zoom-reset") {
    change_zoom(app, ZoomChange::reset);
  } else if (id == "site") {
    open_site_page(app, "/");
  } else if (id == "support") {
    open_site_page(app, "/support");
  } else if (id == "shortcut") {
    (void)set_shortcut(app, !shell_flags(app.state<Shell>()).shortcut);
  } else if (id == "autostart") {
    (void)set_autostart(app, !app.services().autostart->is_enabled().value_or(false));
  } else if (id == "update") {
    update_menu_action(app);
  }
}

}  // namespace velmo

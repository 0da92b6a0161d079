// The menu-bar item's menu.
#include "tray/tray.hpp"

#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"

#include <fmt/format.h>

namespace velmo {

// Creates the menu entries through the desktop menus service and hands them over as one item with
// set_tray at the end. The two check items and the update entry are also kept in the Shell's
// lists, through which set_update_menu_text later changes the update entry's text. The icon bytes
// are constants with external linkage, shown as a span without a copy.
extern const std::uint8_t tray_icon_data[];
extern const std::size_t tray_icon_size;

std::span<const std::uint8_t> tray_icon_png() { return {tray_icon_data, tray_icon_size}; }

Status build_tray_icon(const desktop::AppHandle& app) {
  desktop::Menus& menus = *app.services().menus;
  Shell& shell = app.state<Shell>();
  bool shortcut_on = shell_flags(shell).shortcut;
  desktop::MenuItem shortcut =
      TRY(menus.check_item("shortcut", fmt::format("Быстрый вопрос по {}", quick_shortcut_label), shortcut_on));
  auto autostart_enabled = app.services().autostart->is_enabled();
  // A failed query of the login setting shows the entry unchecked and does not stop the menu from
  // being built.
  desktop::MenuItem autostart = TRY(menus.check_item("autostart", "Запускать при входе в систему",
                                                     autostart_enabled && *autostart_enabled));
  desktop::MenuItem update = TRY(menus.command_item("update", "Проверить обновления…", std::nullopt));
  // The lists are filled only after all three items exist, so a failure in creating one of them
  // leaves the lists unchanged.
  shell.shortcut_checks.lock()->push_back(shortcut);
  shell.autostart_checks.lock()->push_back(autostart);
  shell.update_items.lock()->push_back(update);

  desktop::MenuItem show = TRY(menus.command_item("show", "Открыть «Вельмо»", std::nullopt));
  desktop::MenuItem quick =
      TRY(menus.command_item("quick", fmt::format("Быстрый вопрос\t{}", quick_shortcut_label), std::nullopt));
  desktop::MenuItem new_chat = TRY(menus.command_item("new-chat", "Новый чат", std::nullopt));
  desktop::MenuItem quit = TRY(menus.command_item("quit", "Выйти из «Вельмо»", std::nullopt));

  desktop::TrayOptions tray;
  tray.id = "main";
  auto icon = tray_icon_png();
  tray.icon_png.assign(icon.begin(), icon.end());
  tray.icon_as_template = true;
  tray.tooltip = "Вельмо";
  // The order here is the order on screen.
  tray.menu = {show, quick, new_chat, desktop::Separator{}, shortcut, autostart, update, desktop::Separator{}, quit};
  tray.menu_on_left_click = true;
  return menus.set_tray(std::move(tray));
}

}  // namespace velmo

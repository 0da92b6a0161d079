// Menu accelerators from the user's key bindings.
#include "shell/accelerators.hpp"

#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"
#include "shell/shell_state.hpp"

#include <algorithm>
#include <map>

namespace velmo {

// Searches the table by command and returns a view of its constant text, which stays valid for the
// whole run; an unknown command gives no value.
std::optional<std::string_view> default_accelerator(std::string_view id) {
  auto found = std::ranges::find(default_accelerators, id, &Accelerator::command);
  if (found == default_accelerators.end()) return std::nullopt;
  return found->accelerator;
}

std::optional<desktop::Accelerator> wanted_accelerator(Settings& settings, std::string_view id,
                                                       std::string_view fallback) {
  // An empty result means that the user removed the accelerator, so it is passed on and the
  // fallback is not used.
  auto text = keybinding_or_default(settings, id, fallback);
  if (!text) return std::nullopt;
  return desktop::parse_accelerator(*text);
}

Result<desktop::MenuItem> make_command_item(desktop::Menus& menus, std::string id, std::string label,
                                            std::optional<desktop::Accelerator> wanted,
                                            std::optional<desktop::Accelerator> fallback) {
  auto made = menus.command_item(id, label, wanted);
  // A second attempt makes sense only if an accelerator was wanted and differs from the fallback;
  // otherwise the first result is final, failure included.
  if (made || !wanted || wanted == fallback) return made;
  return menus.command_item(std::move(id), std::move(label), std::move(fallback));
}

void reapply_accelerators(const desktop::AppHandle& app) {
  // Copies the map, so the lock is not held while the loop reads settings and waits for the main
  // thread.
  auto items = *app.state<Shell>().menu_items.lock();
  Settings& settings = app.state<Settings>();
  for (const auto& row : default_accelerators) {
    auto item = items.find(row.command);
    if (item == items.end()) continue;
    auto wanted = wanted_accelerator(settings, row.command, row.accelerator);
    auto fallback = desktop::parse_accelerator(row.accelerator);
    // The lambda refers to locals of this pass, so the call must finish before the pass ends.
    app.run_on_main_sync([&] {
      if (!item->second.set_accelerator(wanted)) (void)item->second.set_accelerator(fallback);
    });
  }
}

}  // namespace velmo

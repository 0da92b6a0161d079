// The command settings_set.
#include "shell/settings_set.hpp"

#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"
#include "shell/accelerators.hpp"
#include "shell/power.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "shell/zoom.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace velmo {

namespace {

// Takes `shortcut` out of the patch: none when absent or null.
Result<std::optional<bool>> take_shortcut(nlohmann::json& patch) {
  auto found = patch.find("shortcut");
  if (found == patch.end()) return std::nullopt;
  nlohmann::json value = std::move(*found);
  patch.erase(found);
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) return fail("настройка «shortcut»: ожидалось true или false");
  return value.get<bool>();
}

// Keeps the computer awake only while turns run and the user wants it. The Power lock comes
// before the settings lock.
void update_keep_awake(const desktop::AppHandle& app) {
  Power& power = app.state<Power>();
  auto slot = power.slot.lock();
  bool wanted = slot->active_turns > 0 && settings_load(app.state<Settings>()).keepAwake;
  keep_awake(*slot, wanted);
}

}  // namespace

Result<nlohmann::json> settings_set(const desktop::AppHandle& app, nlohmann::json patch) {
  if (!patch.is_object()) return fail("ожидался объект настроек");
  std::optional<bool> shortcut = TRY(take_shortcut(patch));
  bool names_zoom = patch.contains("zoom");
  bool names_keybindings = patch.contains("keybindings");
  bool names_keep_awake = patch.contains("keepAwake");
  bool names_tray_hint = patch.contains("trayHintShown");

  Settings& settings = app.state<Settings>();
  Prefs prefs = TRY(settings_patch(settings, patch));

  // The Shell keeps its own copy of the hint flag, which the shortcut switch writes back to the
  // settings: it has to follow a change made here.
  if (names_tray_hint) app.state<Shell>().flags.lock()->tray_hint_shown = prefs.trayHintShown;
  if (names_zoom) apply_zoom(app, prefs.zoom);
  if (names_keybindings) reapply_accelerators(app);
  if (names_keep_awake) update_keep_awake(app);
  if (shortcut && *shortcut != prefs.shortcut) {
    TRY(set_shortcut(app, *shortcut));
    prefs = settings_load(settings);
  }
  return serialize_prefs(prefs);
}

}  // namespace velmo

// The commands app_info and app_prefs.
#include "shell/app_info.hpp"

#include "desktop/app.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "site/site.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

// Answers from a copy of the Shell's flags, so their lock is free again before the site and the
// autostart service are asked. A missing site becomes the text "null", not a JSON null, and a
// failed autostart query reads as false.
nlohmann::json app_info(const desktop::AppHandle& app) {
  ShellFlags flags = shell_flags(app.state<Shell>());
  auto configured = configured_site();
  std::string site = configured ? url_origin(*configured) : "null";
  return {
      {"version", app.config().version},
      {"platform", "linux"},
      {"site", site},
      {"shortcut", flags.shortcut},
      {"shortcutLabel", quick_shortcut_label},
      {"autostart", app.services().autostart->is_enabled().value_or(false)},
  };
}

nlohmann::json app_prefs(const desktop::AppHandle& app) {
  ShellFlags flags = shell_flags(app.state<Shell>());
  return {{"shortcut", flags.shortcut}, {"trayHintShown", flags.tray_hint_shown}};
}

}  // namespace velmo

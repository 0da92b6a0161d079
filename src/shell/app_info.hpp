// What the interface asks about the application: its version, platform, site and switches.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace desktop {
class AppHandle;
}

namespace velmo {

// {version, platform, site, shortcut, shortcutLabel, autostart}.
nlohmann::json app_info(const desktop::AppHandle& app);

// {shortcut, trayHintShown}: the Shell's two flags.
nlohmann::json app_prefs(const desktop::AppHandle& app);

}  // namespace velmo

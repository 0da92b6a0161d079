// The self-update: checks for a newer version, tells the user (notification, menu, the `update`
// event), downloads it in the background and installs it once the application is idle, then
// leaves the relaunch marker and restarts; or installs at once when the user asks, with
// progress and without a marker. The updater itself is the state object platform::Updater,
// registered by its add-on; without one every check fails.
#pragma once

#include "common/result.hpp"
#include "platform/updater.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace desktop {
class AppHandle;
}

namespace velmo {

struct Pending;

// The checker task, started once by the set-up: the first check after `first_check`, then one
// `check_interval` after the end of each.
void update_check_loop(const desktop::AppHandle& app);

// One check with notifications; `manual` only from the menu.
void check_updates_and_notify(const desktop::AppHandle& app, bool manual);

// One check: the newer version found, none, or the updater's error text.
[[nodiscard]] Result<std::optional<std::string>> check_for_update(const desktop::AppHandle& app);

// Starts the silent updater, once per run.
void start_background_update(const desktop::AppHandle& app);

// The body of `update_install`: starts a requested installation of the found update; nothing
// without one or while an installation is under way.
void update_install(const desktop::AppHandle& app);

// The menu item "update": installs the found update, else checks with notifications.
void update_menu_action(const desktop::AppHandle& app);

// Stores the status and emits `update` with it to every window.
void set_update_status(const desktop::AppHandle& app, const nlohmann::json& status);
// The last status set, or null.
nlohmann::json update_status(const desktop::AppHandle& app);

// Sets the text of both update menu items.
void set_update_menu_text(const desktop::AppHandle& app, const std::string& text);

// Takes the ready package out when it belongs to exactly `version`.
std::optional<std::string> take_ready_update(Pending& pending, const std::string& version);
bool is_ready_version(Pending& pending, const std::string& version);
std::optional<std::string> pending_update_version(Pending& pending);

// The notification of the start after a silent update: none for an absent or empty version.
void show_relaunch_notification(const desktop::AppHandle& app, const std::optional<std::string>& version);

}  // namespace velmo

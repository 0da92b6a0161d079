// The program's add-ons of the desktop shell on Linux (program policy, whatever the back end),
// installed in their fixed order: single instance, deep links, window state, notifications,
// opener, dialogs, launch at login, (the updater's place, filled by the self-update code),
// global shortcut.
#pragma once

#include "common/result.hpp"
#include "desktop/app.hpp"
#include "desktop/global_shortcut.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmo {

// A later launch was handed over: its arguments (program first) and its working folder. Called on
// the main thread.
using SecondInstanceHandler = std::function<void(const desktop::AppHandle& app, const std::vector<std::string>& arguments,
                                                 const std::string& folder)>;
using ShortcutHandler =
    std::function<void(const desktop::AppHandle& app, const desktop::Accelerator& shortcut, desktop::ShortcutState state)>;

struct AddonSettings {
  // The bundle identifier: names the single-instance socket, both desktop entries and the
  // application's own folder under $XDG_DATA_HOME.
  std::string identifier;
  // The product name, shown by the desktop for the entries.
  std::string product_name;
  // This launch's command line, program first.
  std::vector<std::string> arguments;
  SecondInstanceHandler on_second_instance;
  // The URL schemes of the program's deep links ("velmo").
  std::vector<std::string> deep_link_schemes;
  // Windows whose geometry is neither saved nor restored ("quick").
  std::vector<std::string> window_state_excluded;
  // The arguments the login session starts the program with ("--hidden").
  std::vector<std::string> autostart_arguments;
  ShortcutHandler on_shortcut;
  // The self-update add-on, which belongs between launch at login and the global shortcut; none
  // until the self-update code brings it.
  std::unique_ptr<desktop::Addon> updater;
};

// Adds the add-ons to the builder and puts the services they bring in place (launch at login,
// launch URLs).
[[nodiscard]] Status install_addons(desktop::Builder& builder, AddonSettings settings);

// The page scripts of the notifications, opener and dialogs add-ons.
std::string notification_page_script();
std::string opener_page_script();
std::string dialog_page_script();

// The deep-link URLs among a command line's arguments (the program itself is never one).
std::vector<std::string> deep_link_urls(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& schemes);

// The deep-link desktop entry's file and text, and the registration of the program as the
// schemes' handler in $XDG_CONFIG_HOME/mimeapps.list. Fails with the file and the reason.
// A mimeapps.list that cannot be read as a key file (other than a missing one) is left as it is,
// so that the user's other defaults are never lost: the registration fails naming the file.
[[nodiscard]] Result<std::filesystem::path> deep_link_entry_file(const std::string& identifier);
[[nodiscard]] Result<std::string> deep_link_entry_text(const std::string& product_name,
                                                       const std::filesystem::path& executable,
                                                       const std::vector<std::string>& schemes);
[[nodiscard]] Status register_deep_links(const std::string& identifier, const std::string& product_name,
                                         const std::filesystem::path& executable,
                                         const std::vector<std::string>& schemes);

} // namespace velmo

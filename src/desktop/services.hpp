// The desktop services a back end provides. The program may put other implementations in place
// (the launch-at-login entry comes from src/platform) before it builds the application.
#pragma once

#include "desktop/autostart.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/global_shortcut.hpp"
#include "desktop/launch_urls.hpp"
#include "desktop/menu.hpp"
#include "desktop/monitors.hpp"
#include "desktop/notifications.hpp"
#include "desktop/opener.hpp"

#include <memory>

namespace desktop {

struct Services {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Notifier> notifications;
  std::shared_ptr<GlobalShortcut> global_shortcut;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Menus> menus;
  std::shared_ptr<Monitors> monitors;
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<LaunchUrls> launch_urls;
};

} // namespace desktop

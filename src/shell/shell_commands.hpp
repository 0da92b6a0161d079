// The interface commands of the windows, menus, links, notifications and settings changes.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

// ui_ready, app_info, app_prefs, test_log, quick_toggle, quick_hide, quick_resize, open_in_main,
// set_shortcut, set_autostart, open_external, notify and settings_set.
CommandList shell_commands();

}  // namespace velmo

// The interface commands of the extensions: the hooks (hooks_list, hooks_file, hooks_project,
// hooks_trust), the definition lists (skills_list, agents_list, commands_list) and the user's
// definitions (extension_dir, extension_create), the plugins (plugins_list, plugin_preview,
// plugin_install, plugin_toggle, plugin_remove).
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList extensions_commands();

}  // namespace velmo

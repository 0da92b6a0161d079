// The settings commands that live beside the store. (settings_set acts on windows, menus and the
// shortcut too, so the shell declares it.)
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

// settings_get; it reads the registered Settings.
CommandList settings_commands();

}  // namespace velmo

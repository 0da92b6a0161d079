// The settings commands that live beside the store. (settings_set acts on windows, menus and the
// shortcut too, so the shell registers it.)
#pragma once

namespace velmo {

class CommandRegistry;

// Registers settings_get; it reads the registered Settings.
void register_settings_commands(CommandRegistry& registry);

}  // namespace velmo

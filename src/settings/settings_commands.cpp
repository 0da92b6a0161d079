#include "settings/settings_commands.hpp"

#include "commands/dispatcher.hpp"
#include "settings/settings.hpp"

namespace velmo {

void register_settings_commands(CommandRegistry& registry) {
  registry.define("settings_get", [](const CommandContext& c) { return settings_get(c.state<Settings>()); });
}

}  // namespace velmo

// Collects the modules' command bodies.
#include "startup/program_commands.hpp"

#include "commands/dispatcher.hpp"
#include "datadir/datadir_commands.hpp"
#include "settings/settings_commands.hpp"
#include "shell/shell_commands.hpp"
#include "site/site_commands.hpp"

namespace velmo {

void register_program_commands(CommandRegistry& registry) {
  register_settings_commands(registry);
  register_datadir_commands(registry);
  register_shell_commands(registry);
  register_site_commands(registry);
}

}  // namespace velmo

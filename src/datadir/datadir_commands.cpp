#include "datadir/datadir_commands.hpp"

#include "commands/dispatcher.hpp"
#include "datadir/open_data_dir.hpp"

namespace velmo {

void register_datadir_commands(CommandRegistry& registry) {
  registry.define("open_data_dir", [](const CommandContext& c) {
    return open_data_dir(c.state<VelmoHome>(), *c.app().services().opener);
  });
}

}  // namespace velmo

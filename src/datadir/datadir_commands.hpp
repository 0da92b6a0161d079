// The data directory's command for the interface.
#pragma once

namespace velmo {

class CommandRegistry;

// Registers open_data_dir; it reads the registered VelmoHome and the desktop's opener.
void register_datadir_commands(CommandRegistry& registry);

}  // namespace velmo

// The program's interface commands: every module's list, registered in one registry.
#pragma once

#include "commands/command_list.hpp"

#include <vector>

namespace velmo {

class CommandRegistry;

// The commands whose modules are not built yet (declared without bodies).
CommandList unbuilt_commands();

// Every module's list, the commands not built yet included.
std::vector<CommandList> program_command_lists();

// Adds every list to the registry.
void register_program_commands(CommandRegistry& registry);

}  // namespace velmo

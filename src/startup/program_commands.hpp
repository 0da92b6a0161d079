// The program's own interface commands: every module's bodies in one registry.
#pragma once

namespace velmo {

class CommandRegistry;

// Registers the bodies of every command the modules built so far provide.
void register_program_commands(CommandRegistry& registry);

}  // namespace velmo

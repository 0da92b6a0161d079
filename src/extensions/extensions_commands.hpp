// The interface commands of the extensions: hooks_list, hooks_file, hooks_project, hooks_trust.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList extensions_commands();

}  // namespace velmo

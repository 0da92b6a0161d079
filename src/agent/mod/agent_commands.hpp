// The interface commands of the agent core.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList agent_commands();

}  // namespace velmo

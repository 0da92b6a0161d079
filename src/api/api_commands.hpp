// The command api: any "/api/" path of the service, for the interface.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList api_commands();

}  // namespace velmo

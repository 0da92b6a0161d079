// The interface commands of the developer workspace built so far: fs_open and fs_reveal.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList workspace_commands();

}  // namespace velmo

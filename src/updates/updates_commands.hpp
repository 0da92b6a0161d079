// The self-update's interface commands: check_updates, update_status, update_install.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList updates_commands();

}  // namespace velmo

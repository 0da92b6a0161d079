// The interface's commands of computer use: computer_status and computer_request.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList computer_commands();

}  // namespace velmo

// The commands auth_login and auth_cancel.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList signin_commands();

}  // namespace velmo

// The interface commands of the provider store.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList providers_commands();

}  // namespace velmo

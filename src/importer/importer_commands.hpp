// The interface commands of the import of other tools' settings.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList importer_commands();

}  // namespace velmo

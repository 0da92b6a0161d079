// The commands of the file panels, the site's files and screen capture.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList downloads_commands();

}  // namespace velmo

// The interface command of chat titles.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

// chat_title.
CommandList titles_commands();

}  // namespace velmo

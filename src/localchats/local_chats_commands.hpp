// The interface's commands of the local chat store: listing, reading, saving and deleting chats,
// bringing files in as attachments, and the usage statistics.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList local_chats_commands();

}  // namespace velmo

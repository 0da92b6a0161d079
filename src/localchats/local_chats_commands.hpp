// The interface's commands of the local chat store: bringing files in as attachments.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList local_chats_commands();

}  // namespace velmo

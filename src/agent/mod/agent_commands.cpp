// agent_undo.
#include "agent/mod/agent_commands.hpp"

#include "agent/mod/undo.hpp"
#include "agent/tools/change_record.hpp"
#include "datadir/data_dir.hpp"
#include "localchats/local_chats.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

// The chat, and the tool calls of its replies whose changes are taken back.
struct UndoArgs {
  std::string chatId;
  std::vector<std::string> toolUseIds;
};
VELMO_ARGS(UndoArgs, chatId, toolUseIds)

Result<std::size_t> undo_in_chat(const VelmoHome& home, const UndoArgs& args) {
  TRY(check_chat_id(args.chatId));
  return undo_agent_changes(tools::change_record_path(home.data_dir, args.chatId), args.toolUseIds);
}

}  // namespace

CommandList agent_commands() {
  return {
      async_command<UndoArgs>("agent_undo", [](const CommandCall& call, UndoArgs args) {
        return undo_in_chat(call.state<VelmoHome>(), args);
      }),
  };
}

}  // namespace velmo

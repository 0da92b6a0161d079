// Collects the modules' command lists.
#include "startup/program_commands.hpp"

#include "agent/mod/agent_commands.hpp"
#include "api/api_commands.hpp"
#include "api/session_commands.hpp"
#include "commands/dispatcher.hpp"
#include "datadir/datadir_commands.hpp"
#include "downloads/downloads_commands.hpp"
#include "extensions/extensions_commands.hpp"
#include "importer/importer_commands.hpp"
#include "localchats/local_chats_commands.hpp"
#include "mcp/mcp_commands.hpp"
#include "memory/memory_commands.hpp"
#include "model_chat/llm_commands.hpp"
#include "platform/computer_commands.hpp"
#include "providers/providers_commands.hpp"
#include "remote/remote_commands.hpp"
#include "settings/settings_commands.hpp"
#include "shell/shell_commands.hpp"
#include "signin/signin_commands.hpp"
#include "site/site_commands.hpp"
#include "titles/titles_commands.hpp"
#include "updates/updates_commands.hpp"
#include "workspace/workspace_commands.hpp"

namespace velmo {

// Each call builds the lists afresh and gives them to the caller, who may move from them. A new
// module needs its header above and a line here; without the line its commands do not reach the
// registry through register_program_commands.
std::vector<CommandList> program_command_lists() {
  std::vector<CommandList> lists;
  lists.push_back(settings_commands());
  lists.push_back(datadir_commands());
  lists.push_back(shell_commands());
  lists.push_back(site_commands());
  lists.push_back(session_commands());
  lists.push_back(api_commands());
  lists.push_back(signin_commands());
  lists.push_back(providers_commands());
  lists.push_back(llm_commands());
  lists.push_back(titles_commands());
  lists.push_back(downloads_commands());
  lists.push_back(local_chats_commands());
  lists.push_back(memory_commands());
  lists.push_back(updates_commands());
  lists.push_back(agent_commands());
  lists.push_back(mcp_commands());
  lists.push_back(extensions_commands());
  lists.push_back(importer_commands());
  lists.push_back(workspace_commands());
  lists.push_back(remote_commands());
  lists.push_back(computer_commands());
  // Holds declarations only. When a module starts to provide one of these commands, its entry must
  // leave this list in the same change, or the name would be in the result twice.
  lists.push_back(unbuilt_commands());
  return lists;
}

void register_program_commands(CommandRegistry& registry) {
  // The returned vector is a temporary that the loop keeps alive to its end. The reference is not
  // const so that each list can be moved into the registry instead of copied.
  for (auto& list : program_command_lists()) registry.add(std::move(list));
}

}  // namespace velmo

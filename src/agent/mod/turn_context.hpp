// Everything one agent turn needs, gathered when the turn starts and read by the turn loop, the
// compaction and the tools. A subagent's turn gets a narrowed copy: a context whose allowed
// tools are set is a subagent's.
#pragma once

#include "agent/mod/permission_mode.hpp"
#include "agent/tools/background_tasks.hpp"
#include "agent/tools/web_fetch.hpp"
#include "extensions/skills.hpp"
#include "extensions/subagents.hpp"
#include "llm/conversation.hpp"
#include "llm/resolved_provider.hpp"
#include "runtime/watch.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct Browser;
struct ComputerUseState;
struct McpToolCell;
struct ProviderHttp;

namespace tools {
class FileStamps;
class ProjectFiles;
struct RemoteContext;
}  // namespace tools

class TurnHooks;

// The context window a turn assumes when the interface names none, or one too small to work in.
inline constexpr std::uint64_t kDefaultContextWindow = 128000;

// The model that subagents use when the preferences name one.
struct SubagentModel {
  ResolvedProvider provider;
  std::string model;
  bool provider_is_service = false;
};

struct TurnContext {
  std::optional<std::uint64_t> step_limit;  // none: a turn the user started has no limit
  std::string chat_id;
  std::string msg_id;
  std::string model;  // trimmed
  ResolvedProvider provider;  // with the login token its requests carry
  // The provider clients; model_request picks the direct one for a provider on this machine or
  // the local network.
  std::shared_ptr<const ProviderHttp> http;
  bool provider_is_service = false;  // the service's own models
  bool reasoning = false;
  bool web_search = false;
  bool vision = false;
  std::uint64_t context_window = kDefaultContextWindow;  // tokens, as StartOptions::context_window gives it
  std::vector<ChatMessage> history;
  // The memory context, the user's extra system text and the project's instruction files.
  std::optional<std::string> system;
  std::optional<std::string> instructions;  // the instruction files alone, for subagents
  std::optional<std::string> compact;       // set: the turn compacts instead of answering
  // Lines on the project's files the start left out (a link leading out of its folder or to a
  // secret): the reply opens with them as notes.
  std::vector<std::string> start_notes;
  std::optional<std::vector<std::string>> allowed_tools;  // set only for a subagent
  // The names of the tools the turn offers its model, set by the turn loop: a call of any other
  // name is refused before it is prepared.
  std::optional<std::vector<std::string>> offered_tools;
  std::shared_ptr<rt::Watch<PermissionMode>> mode;        // the run's channel
  PermissionMode start_mode = PermissionMode::default_mode;
  std::filesystem::path project_folder;
  std::shared_ptr<tools::ProjectFiles> project_files;
  // The project's place on a remote target and what the start's probe found there; none for a
  // project on this machine.
  std::shared_ptr<const tools::RemoteContext> remote;
  std::vector<std::string> allow_rules;  // a copy of the chat's, grown by "always"
  std::vector<SkillInfo> skills;
  std::vector<SubagentDef> subagents;
  std::optional<SubagentModel> subagent_model;
  std::filesystem::path attachments_dir;
  std::filesystem::path data_dir;  // the program's data folder (the change records live there)
  std::shared_ptr<TurnHooks> hooks;  // none: the turn has no hooks
  // The program's browser; the chat's tab in it is kept across the chat's turns and shared with
  // its subagents. None: the Browser tool answers that there is no browser.
  std::shared_ptr<Browser> browser;
  // The MCP tools of a top-level turn, made empty by the turn's start; none for a subagent.
  std::shared_ptr<McpToolCell> mcp;
  // Screen control, for a top-level turn whose model sees pictures when the user switched it on;
  // none otherwise, and never for a subagent.
  std::shared_ptr<ComputerUseState> computer;
  std::shared_ptr<tools::FileStamps> file_stamps;  // the chat's, kept across its turns
  // The reply's background tasks, shared with its subagents.
  std::shared_ptr<BackgroundTasks> background_tasks = std::make_shared<BackgroundTasks>();
  // The program's tasks whose commands may still run (Agent::background_tasks); may be null.
  std::shared_ptr<BackgroundTasks> running_tasks;
  // Which addresses WebFetch may reach and how names resolve: the system's; tests set their own.
  tools::WebFetchOptions web_fetch;
};

}  // namespace velmo

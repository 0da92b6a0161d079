// The user's hooks as a turn sees them: shell commands that the program runs at four moments of a
// turn (a question submitted, before and after a tool call, the turn about to end) and whose
// outcome can refuse what happens next. The turn asks through this narrow interface; the
// extensions load the hook lists and run the commands.
#pragma once

#include "extensions/hook_runner.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// One event of a turn, as its hooks receive it.
struct HookEvent {
  std::string_view name;                // "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"
  std::optional<std::string_view> tool;  // the tool's name for the tool events
  std::string_view session_id;          // the chat id
  std::string_view cwd;                 // the project folder
  const nlohmann::json& extra;          // the event's own members, an object
};

class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  // Whether any hook of the turn is chosen for the event (and the tool).
  virtual bool any(std::string_view event, std::optional<std::string_view> tool) const = 0;
  // Runs the chosen hooks one after another; throws rt::Cancelled when `stop` ends the wait, the
  // running hook's process killed.
  virtual HookOutcome run(const HookEvent& event, std::stop_token stop) = 0;
};

// The turn's hooks over a loaded list; none when the list is empty.
std::shared_ptr<TurnHooks> make_turn_hooks(std::vector<HookEntry> hooks);

}  // namespace velmo

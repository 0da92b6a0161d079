// The TodoWrite tool: the model's to-do list for a task of several steps, cleaned and handed to
// the turn's owner, who shows it beside the chat and stores it with the chat.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmo {

namespace tools {
struct ToolOutput;
}

class TurnHost;

// The clean items of the model's list, in its order: each {"content" (trimmed, never empty),
// "status" ("pending", "in_progress" or "completed"; anything else is "pending"), "activeForm"
// (as given when a text, else the content)}. Elements without a content text are left out.
nlohmann::json parse_todo_items(const nlohmann::json& items);

// One TodoWrite call: the whole list replaces the shown one through `host.set_todos`, and the
// model reads how many steps are done. An input without a "todos" array is an error result and
// leaves the list alone.
tools::ToolOutput run_todo_write(TurnHost& host, const nlohmann::json& input);

}  // namespace velmo

// The Bash tool: one command line run by the user's login shell in the project folder (or by the
// target's login shell in a remote one), its output streamed live while it runs, cut in the middle
// for the model, with a time limit; or, with run_in_background, started as a background task of
// the reply.
#pragma once

#include "agent/tools/background_tasks.hpp"
#include "remote/project_place.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo::tools {

struct ToolOutput;

// Receives each decoded piece of a running command's output, in order, on the calling thread.
using ToolOutputSink = std::function<void(std::string_view text)>;

// What a Bash call needs of its turn.
struct ShellToolContext {
  ProjectPlace project;                            // the chat's project folder (local or remote), the working folder
  ToolOutputSink output = {};                      // the live output of the running call; may be empty
  std::shared_ptr<BackgroundTasks> reply_tasks;    // the reply's background tasks
  std::shared_ptr<BackgroundTasks> running_tasks;  // the program's, stopped when it exits; may be null
};

// The time limit of a call: "timeout" in milliseconds; absent or 0 gives 120 s, above 600 s 600 s.
std::chrono::milliseconds bash_time_limit(const nlohmann::json& input);

// A time limit as the stop note writes it: "2 с", "1,5 с".
std::string format_time_limit(std::chrono::milliseconds limit);

// What a call stopped by its limit appends to its output: how to give the command more time.
std::string bash_stop_note(std::chrono::milliseconds limit);

// One Bash call; blocks until the command has ended (or its limit), or returns at once for a
// background one. A stop kills the command's process group and gives an error result.
ToolOutput bash_tool_call(const nlohmann::json& input, const ShellToolContext& context, std::stop_token stop);

}  // namespace velmo::tools

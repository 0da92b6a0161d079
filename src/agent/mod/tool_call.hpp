// One tool call of a turn, from the model's request to the result it reads: the gate (questions,
// plan approval, the permission judgement and the user's approval, the hooks) and then the tool
// itself, dispatched by name onto the built tools.
#pragma once

#include "guarded/guarded.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

namespace tools {
struct ToolOutput;
}

class TurnHost;
struct LiveReply;
struct ModelRequestTimings;
struct ToolCall;
struct TurnContext;

// The result that goes back to the model for `call`; every failure is an error result. May grow
// the turn's allow rules ("always") and change the run's mode (an approved plan). An Agent call
// runs its subagent's turn here, its requests with `timings`. A stop of `stop` throws
// rt::Cancelled at whichever wait the call is in, and nothing of it runs afterwards.
tools::ToolOutput prepare_tool_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                                    const ToolCall& call, const ModelRequestTimings& timings, std::stop_token stop);

// The error text for a call of a tool the turn does not have: the closest few of the turn's
// `offered` names, never the whole list.
std::string no_such_tool_text(std::string_view name, std::span<const std::string> offered);

// Runs the tool `name` that the gate has let through; an unknown name is an error result. A stop
// throws rt::Cancelled or ends the tool with its own error result.
tools::ToolOutput execute_tool(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                               const std::string& call_id, std::string_view name, const nlohmann::json& input,
                               std::stop_token stop);

}  // namespace velmo

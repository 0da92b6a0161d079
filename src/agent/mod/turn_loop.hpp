// The agent turn itself: step after step, the conversation sent to the model, its answer taken
// into the reply, the tool calls run, until the model answers without calls or the turn is
// stopped for a reason of its own.
#pragma once

#include "common/result.hpp"
#include "guarded/guarded.hpp"

#include <stop_token>

namespace velmo {

class TurnHost;
struct LiveReply;
struct ModelRequestTimings;
struct TurnContext;

// Runs the turn of `context` to its end; the reply grows in `live` and is saved "streaming" after
// every request and tool call. Fails with the message the user reads. A stop of `stop` throws
// rt::Cancelled at the turn's current wait. A subagent's turn is a nested call of this.
[[nodiscard]] Status run_turn(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                              const ModelRequestTimings& timings, std::stop_token stop);

}  // namespace velmo

// The sink of a compaction request: it collects the summary the model writes, how the answer
// ended and its error, and adds the request's token counts to the run's reply.
#pragma once

#include "agent/mod/agent_run.hpp"
#include "guarded/guarded.hpp"
#include "llm/stream_event.hpp"

#include <optional>
#include <string>

namespace velmo {

// What one compaction request has collected so far.
struct SummaryState {
  SummaryState(Guarded<LiveReply>& live, const std::optional<std::string>& key, bool is_service);

  Guarded<LiveReply>& live;  // the run's reply, which gets the token counts
  std::string text;          // the summary
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  bool login_expired = false;  // the service refused the login
  std::optional<std::string> key_to_mask;  // kept out of error texts
  ThinkSplitter splitter;
  bool is_service = false;  // the service's own models: their errors are reworded
};

// Takes one event of the answer (after the masking, the think splitter and, for the service, the
// rewording): text is added to the summary and a recast taken back off its end, the token counts
// go to the reply (its context count left alone), the stop reason and the error are kept.
// Anything else is ignored; it never stops the stream.
void accumulate_summary_event(SummaryState& state, StreamEvent event);

}  // namespace velmo

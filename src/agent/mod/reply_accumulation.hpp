// The sink of a turn's model requests: builds the reply in the run's LiveReply from the streamed
// events, records in the TurnStep what the request produced, tells the interface, and stops the
// stream when the user has queued an addition to the turn.
#pragma once

#include "agent/mod/turn_step.hpp"
#include "guarded/guarded.hpp"
#include "llm/model_request.hpp"
#include "llm/stream_event.hpp"

#include <optional>
#include <string>

namespace velmo {

struct LiveReply;
struct TurnContext;
class TurnHost;

// What the sink works on for one request; it must outlive the request.
struct StepSink {
  TurnStep& step;
  Guarded<LiveReply>& live;
  TurnHost& host;
  std::string chat_id;
  std::string msg_id;
  bool provider_is_service = false;  // the service's errors are reworded
  std::optional<std::string> key;    // kept out of error texts
  ThinkSplitter splitter;            // one request's
};

// The sink of one request of the turn in `context`.
StepSink step_sink(const TurnContext& context, TurnStep& step, Guarded<LiveReply>& live, TurnHost& host);

// Masks the key in an error, moves "<think>" reasoning out of the text, rewords the service's
// errors, and takes each resulting event into the reply and the step, announcing it after the
// reply's lock is released. False when the stream should stop now: the step has produced only
// text or reasoning so far and the user has queued an addition (the step is marked cut).
[[nodiscard]] bool accumulate_stream_event(StepSink& sink, StreamEvent event);

// accumulate_stream_event as the sink of a model request.
ModelSink model_sink(StepSink& sink);

}  // namespace velmo

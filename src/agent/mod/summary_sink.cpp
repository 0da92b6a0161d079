/*
 * Feeds the streamed answer of a compaction request through the shared reply filter and gathers
 * the outcome in a SummaryState, taking the reply's lock just for token counts.
 */
#include "agent/mod/summary_sink.hpp"

#include "model_chat/reply_sinks.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace velmo {

// The function is qualified because the member of the same name hides it here.
SummaryState::SummaryState(Guarded<LiveReply>& live, const std::optional<std::string>& key, bool is_service)
    : live(live), key_to_mask(velmo::key_to_mask(key)), is_service(is_service) {}

void accumulate_summary_event(SummaryState& state, StreamEvent event) {
  filter_reply_event(std::move(event), state.key_to_mask, state.splitter, state.is_service, state.login_expired,
                     [&](StreamEvent&& piece) {
                       if (collect_reply_piece(state.text, state.error, piece)) return;
                       if (const auto* usage = std::get_if<ev::Usage>(&piece)) {
                         auto reply = state.live.lock();
                         // Added, not assigned: the reply may already hold the run's earlier
                         // counts.
                         reply->input += usage->input;
                         reply->output += usage->output;
                       } else if (auto* done = std::get_if<ev::Done>(&piece)) {
                         state.stop_reason = std::move(done->stop_reason);
                       }
                     });
}

}  // namespace velmo

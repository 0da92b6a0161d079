// The two sinks of model requests that the language-model client itself provides.
#include "model_chat/reply_sinks.hpp"

#include "common/unicode.hpp"
#include "llm/provider_error.hpp"
#include "llm/reply_blocks.hpp"

#include <variant>

namespace velmo {

namespace {

// Done and Error are the events that end a run; send_llm_event uses this to decide when final_sent
// is set.
bool is_final(const StreamEvent& event) {
  return std::holds_alternative<ev::Done>(event) || std::holds_alternative<ev::Error>(event);
}

}  // namespace

// Every key that is not blank is masked, however short: a short key shown is still a key shown.
std::optional<std::string> key_to_mask(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*key);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` only points into the caller's string, so the result is a copy.
  return std::string(trimmed);
}

void mask_error(StreamEvent& event, const std::optional<std::string>& key) {
  if (auto* error = std::get_if<ev::Error>(&event)) mask_key(error->message, key);
}

LlmSinkState llm_sink_state(const std::optional<std::string>& key, bool is_service,
                            std::shared_ptr<LlmRunChannel> channel) {
  return LlmSinkState{.key_to_mask = key_to_mask(key),
                      .splitter = {},
                      .is_service = is_service,
                      .login_expired = false,
                      .channel = std::move(channel)};
}

void filter_reply_event(StreamEvent event, const std::optional<std::string>& key, ThinkSplitter& splitter,
                        bool is_service, bool& login_expired, StreamEventSink sink) {
  // Masking comes first, while the message is still as it arrived, so the splitting and rewording
  // below work on text that already lacks the key.
  mask_error(event, key);
  // One event may come out as several pieces, and the caller keeps the splitter from one event to
  // the next, so each reply needs a splitter of its own.
  split_think_tags(splitter, std::move(event), [&](StreamEvent&& piece) {
    if (is_service) piece = humanize_llm_error(std::move(piece), login_expired);
    sink(std::move(piece));
  });
}

bool send_llm_event(LlmSinkState& state, StreamEvent event) {
  // Covers the pieces of this one event: after the first failed send the others are skipped. The
  // caller learns of it from the result and has to stop sending itself.
  bool open = true;
  filter_reply_event(std::move(event), state.key_to_mask, state.splitter, state.is_service, state.login_expired,
                     [&](StreamEvent&& piece) {
                       if (!open) return;
                       // Set before the send, so a final event that the channel refuses still
                       // counts as sent and finish_llm_run does not try another.
                       if (is_final(piece)) state.channel->final_sent = true;
                       open = stream_event_json(state.channel->channel, piece);
                     });
  return open;
}

ReplyCollector reply_collector(const std::optional<std::string>& key) {
  return ReplyCollector{.text = {}, .error = std::nullopt, .key_to_mask = key_to_mask(key), .splitter = {}};
}

void collect_reply_text(ReplyCollector& collector, StreamEvent event) {
  // The filter needs a variable to refer to, but writes to it only for service models, which the
  // `false` argument rules out.
  bool never_service = false;
  filter_reply_event(std::move(event), collector.key_to_mask, collector.splitter, false, never_service,
                     [&](StreamEvent&& piece) { collect_reply_piece(collector.text, collector.error, piece); });
}

bool collect_reply_piece(std::string& text, std::optional<std::string>& error, StreamEvent& piece) {
  if (auto* delta = std::get_if<ev::Delta>(&piece)) {
    text += delta->text;
  } else if (auto* recast = std::get_if<ev::Recast>(&piece)) {
    // With the text "Hi plan", a Recast of "plan" leaves "Hi ": words first shown as answer turned
    // out to be reasoning.
    strip_suffix_in_place(text, recast->text);
  } else if (auto* failure = std::get_if<ev::Error>(&piece)) {
    // A later error replaces an earlier one, and the message is moved out of `piece`, which the
    // caller should not read again.
    error = std::move(failure->message);
  } else {
    // `piece` is untouched here, so the caller can still handle it.
    return false;
  }
  return true;
}

}  // namespace velmo

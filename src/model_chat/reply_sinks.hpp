// Where the events of a model request go: the interface's channel of an llm_chat run, or the
// visible text of a one-shot answer (chat titles, commit messages).
#pragma once

#include "desktop/invoke.hpp"
#include "llm/stream_event.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace velmo {

// The key that error texts must not show: the trimmed API key, when it is not blank.
std::optional<std::string> key_to_mask(const std::optional<std::string>& key);

// Replaces the key in an Error's message with "***"; other events stay as they are.
void mask_error(StreamEvent& event, const std::optional<std::string>& key);

// What every sink does first with an incoming event: masks the key in an Error, moves "<think>"
// reasoning out of the text, and for the service's own models rewords their errors (setting
// `login_expired` when the service refused the session); hands the resulting events to `sink`.
void filter_reply_event(StreamEvent event, const std::optional<std::string>& key, ThinkSplitter& splitter,
                        bool is_service, bool& login_expired, StreamEventSink sink);

// The channel of one llm_chat call, shared by its run and by the step that closes the run, which
// sends no closing event of its own once the run has sent its final one.
struct LlmRunChannel {
  explicit LlmRunChannel(desktop::PageChannel on_event) : channel(std::move(on_event)) {}

  const desktop::PageChannel channel;
  std::atomic<bool> final_sent{false};  // a Done or Error has been handed to the channel
};

// The sink of an llm_chat run, owned by its task.
struct LlmSinkState {
  std::optional<std::string> key_to_mask;  // the trimmed API key, when not blank
  ThinkSplitter splitter;
  bool is_service = false;     // the service's own models: their errors are reworded
  bool login_expired = false;  // the service refused the session (a 401)
  std::shared_ptr<LlmRunChannel> channel;
};

LlmSinkState llm_sink_state(const std::optional<std::string>& key, bool is_service,
                            std::shared_ptr<LlmRunChannel> channel);

// Masks the key in an Error, moves "<think>" reasoning out of the text, rewords the service's
// errors, and sends each resulting event on the channel. False once the channel is closed (the
// rest of the events are dropped).
[[nodiscard]] bool send_llm_event(LlmSinkState& state, StreamEvent event);

// The visible text of a one-shot answer, and its last error.
struct ReplyCollector {
  std::string text;
  std::optional<std::string> error;
  std::optional<std::string> key_to_mask;  // the trimmed API key, when not blank
  ThinkSplitter splitter;
};

ReplyCollector reply_collector(const std::optional<std::string>& key);

// Adds the event's visible text (a Recast takes its text back off the end), or keeps its error
// with the key masked. Never asks to stop.
void collect_reply_text(ReplyCollector& collector, StreamEvent event);

// The same for one event that filter_reply_event gave: a Delta's text added, a Recast's taken
// back off the end, an Error's message kept. False for any other event, which is left alone.
bool collect_reply_piece(std::string& text, std::optional<std::string>& error, StreamEvent& piece);

}  // namespace velmo

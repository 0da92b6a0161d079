// Turns a model reply, streamed as server-sent events or sent as one JSON object, in the
// Anthropic Messages or the OpenAI-compatible chat-completions format, into stream events.
// Every reply ends in exactly one Done or one Error; after that the state yields nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/stream_event.hpp"
#include "providers/provider.hpp"

namespace velmo {

struct SseEvent;

// An unfinished content block or tool call.
struct OpenBlock {
  std::string kind;      // "tool_use", "server_tool_use" or "thinking"
  std::string id;
  std::string name;
  std::string arguments; // the streamed JSON text of the tool input
  std::string signature; // the streamed signature of a thinking block
  SharedJson input;      // the tool input when the block's start gave it whole, else null
};

class JsonViewReader;

// The most bytes of one JSON text of a reply: a streamed event's data, or a body sent whole. A
// longer one, or one nested deeper than the JSON reader's limit, ends the reply with an Error.
inline constexpr std::size_t kReplyJsonMaxBytes = std::size_t{16} << 20;

// The state of one reply, owned by the caller and used from one task.
class ReplyState {
 public:
  explicit ReplyState(ProviderFormat format);
  ~ReplyState();
  ReplyState(ReplyState&&) noexcept;
  ReplyState& operator=(ReplyState&&) noexcept;

  bool anthropic() const { return m_anthropic; }
  bool finished() const { return m_finished; }
  const std::optional<std::string>& stop_reason() const { return m_stop_reason; }

 private:
  friend struct ReplyParser;

  bool m_anthropic;
  bool m_finished = false;
  std::optional<std::uint64_t> m_input_tokens;
  std::optional<std::uint64_t> m_output_tokens;
  std::optional<std::uint64_t> m_context_tokens;
  std::optional<std::string> m_stop_reason;
  std::map<std::uint64_t, OpenBlock> m_blocks;     // Anthropic content blocks still streaming
  std::map<std::uint64_t, OpenBlock> m_tool_calls; // OpenAI-compatible tool calls being collected
  std::unique_ptr<JsonViewReader> m_json;          // reads each event, its buffers kept for the next
};

// One event of a streamed body (its data and event name), its events handed to `sink`.
void parse_stream_event(ReplyState& state, std::string_view data, std::optional<std::string_view> event,
                        StreamEventSink sink);
std::vector<StreamEvent> parse_stream_event(ReplyState& state, const SseEvent& event);

// The streamed body has ended.
std::vector<StreamEvent> finish_stream(ReplyState& state);

// A reply that came as one JSON object; called once, on a new state.
std::vector<StreamEvent> parse_whole_reply(ReplyState& state, std::string_view body);

// The Error for a reply (an event of it, or its whole body) longer than kReplyJsonMaxBytes.
StreamEvent reply_too_large();

} // namespace velmo

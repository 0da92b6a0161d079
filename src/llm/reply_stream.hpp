// Turns a model reply, streamed as server-sent events or sent as one JSON object, in the
// Anthropic Messages or the OpenAI-compatible chat-completions format, into stream events.
// Every reply ends in exactly one Done or one Error; after that the state yields nothing more.
#pragma once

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

class FastReplyReader;

// How the events of a stream are read: the common ones by the fast reader, the rest by the
// general one; or all by the general one (to check the two against each other).
enum class ReplyReading { fast, general_only };

// The state of one reply, owned by the caller and used from one task.
class ReplyState {
 public:
  explicit ReplyState(ProviderFormat format, ReplyReading reading = ReplyReading::fast);
  ~ReplyState();
  ReplyState(ReplyState&&) noexcept;
  ReplyState& operator=(ReplyState&&) noexcept;

  bool anthropic() const { return m_anthropic; }
  bool finished() const { return m_finished; }
  const std::optional<std::string>& stop_reason() const { return m_stop_reason; }

 private:
  friend struct ReplyParser;
  friend void parse_stream_event(ReplyState&, std::string_view, std::optional<std::string_view>, StreamEventSink);

  bool m_anthropic;
  bool m_finished = false;
  std::optional<std::uint64_t> m_input_tokens;
  std::optional<std::uint64_t> m_output_tokens;
  std::optional<std::uint64_t> m_context_tokens;
  std::optional<std::string> m_stop_reason;
  std::map<std::uint64_t, OpenBlock> m_blocks;     // Anthropic content blocks still streaming
  std::map<std::uint64_t, OpenBlock> m_tool_calls; // OpenAI-compatible tool calls being collected
  std::unique_ptr<FastReplyReader> m_fast;         // reads the common small events without a tree
};

// One event of a streamed body (its data and event name), its events handed to `sink`.
void parse_stream_event(ReplyState& state, std::string_view data, std::optional<std::string_view> event,
                        StreamEventSink sink);
std::vector<StreamEvent> parse_stream_event(ReplyState& state, const SseEvent& event);

// The streamed body has ended.
std::vector<StreamEvent> finish_stream(ReplyState& state);

// A reply that came as one JSON object; called once, on a new state.
std::vector<StreamEvent> parse_whole_reply(ReplyState& state, const nlohmann::json& value);

} // namespace velmo

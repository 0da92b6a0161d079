// One event of a model's reply stream, whatever format the provider answered in; the JSON text
// in which it reaches the interface; and the filter that moves "<think>" reasoning out of the
// visible text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/function_ref.hpp"

namespace desktop {
class PageChannel;
}

namespace velmo {

// A JSON value carried by an event, shared and never changed once made.
using SharedJson = std::shared_ptr<const nlohmann::json>;
SharedJson share_json(nlohmann::json value);

struct SourceItem {
  std::string title;
  std::string url;
  bool operator==(const SourceItem&) const = default;
};

namespace ev {
struct Delta { std::string text; };         // a piece of the visible reply text
struct Reasoning { std::string text; };     // a piece of the model's reasoning
struct Recast { std::string text; };        // all text sent so far as Delta, which was reasoning
struct Signature { std::string signature; }; // the signature of a thinking block
struct ToolUse {                            // one complete tool call
  std::string id;
  std::string name;
  SharedJson input;
};
struct Server { SharedJson block; };        // a block the provider produced itself, kept whole
struct Sources { std::vector<SourceItem> items; }; // web search results
struct Usage {                              // token counts of the request and the reply
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
struct Context { std::uint64_t tokens = 0; }; // tokens of the context
struct Done { std::optional<std::string> stop_reason; }; // the reply ended normally
struct Error { std::string message; };      // the reply failed; shown to the user
} // namespace ev

// The variants in this order; the order is also their numbering.
using StreamEvent = std::variant<ev::Delta, ev::Reasoning, ev::Recast, ev::Signature, ev::ToolUse, ev::Server,
                                 ev::Sources, ev::Usage, ev::Context, ev::Done, ev::Error>;

// Receives the events of a step in order; the event may be moved from.
using StreamEventSink = FunctionRef<void(StreamEvent&&)>;

// The event as one compact JSON object, "type" first and then the variant's fields.
std::string stream_event_json_text(const StreamEvent& event);
// The same, appended to `out`.
void append_stream_event_json(std::string& out, const StreamEvent& event);

// Sends the event's JSON text on an interface channel. False when the channel is closed.
[[nodiscard]] bool stream_event_json(const desktop::PageChannel& channel, const StreamEvent& event);

// The state of split_think_tags for one reply.
struct ThinkSplitter {
  std::string sent;        // everything emitted as Delta while tracking
  std::string pending;     // held back: it may be the start of a tag
  std::size_t fences = 0;  // marks of three backticks in `sent`, overlapping ones counted
  bool in_think = false;   // the reply began with "<think>" and it has not been closed yet
  bool decided = false;    // the beginning of the reply has been examined
  bool settled = false;    // a closing tag was handled: text passes unchanged from now on
  bool open_tag_seen = false; // "<think>" occurred in the sent text
};

// Feeds one event through the splitter and hands the events to pass on to `sink`, in order.
void split_think_tags(ThinkSplitter& splitter, StreamEvent event, StreamEventSink sink);
std::vector<StreamEvent> split_think_tags(ThinkSplitter& splitter, StreamEvent event);

// The step that emits visible text (used inside split_think_tags).
void think_text_step(ThinkSplitter& splitter, std::string text, StreamEventSink sink);

} // namespace velmo

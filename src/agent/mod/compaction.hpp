// Keeping a long agent conversation within the model's context window: the light measure hides
// bulky old tool results in the copy that is sent; the heavy one has the model summarise the
// conversation so far into a "compaction" block, which later requests send instead of the
// history before it.
#pragma once

#include "agent/mod/agent_run.hpp"
#include "common/result.hpp"
#include "guarded/guarded.hpp"
#include "llm/conversation.hpp"

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

namespace velmo {

class TurnHost;
struct TurnContext;
struct ModelRequestTimings;

// The size budget of a request's conversation for a context window in tokens:
// max(window, 16000) × 400000 / 128000, with no overflow for any window.
std::uint64_t trim_budget(std::uint64_t context_window);

// The size the trimming measures, in bytes: each message's content and each block as compact
// JSON, less its "meta" (what tool results keep for the interface only).
std::uint64_t conversation_size(const std::vector<ChatMessage>& conversation);
std::uint64_t message_size(const ChatMessage& message);

// While the conversation is over `budget`, replaces the texts of tool results longer than 200
// bytes (all but the last six results, oldest first) and then the contents over 2000 bytes that
// tool calls wrote, by notes that say how many characters were hidden. Changes only the blocks
// of this copy; when both passes are done it may still be over the budget.
void trim_history_tool_results(std::vector<ChatMessage>& conversation, std::uint64_t budget);
// The same over a view whose size (conversation_size's) is `total`: a message whose blocks change
// is copied into the view's made messages first, so what it refers to stays as it is.
void trim_history_tool_results(ConversationView& conversation, std::uint64_t total, std::uint64_t budget);

// A message of the view that may be changed: a copy made for the view (made once).
class WritableView {
 public:
  explicit WritableView(ConversationView& view) : m_view(view) {}
  const ChatMessage& operator[](std::size_t i) const { return *m_view.messages[i]; }
  ChatMessage& writable(std::size_t i);
  std::size_t size() const { return m_view.messages.size(); }

 private:
  ConversationView& m_view;
  std::vector<const ChatMessage*> m_copies;  // the messages this one copied, sorted
};

// Has the model summarise the turn's history and the reply so far (with the user's focus, when
// it is not blank), appends the summary to the reply as a "compaction" block, resets the context
// count, announces the block and saves the reply. Fails with a message for the user when the
// model gives no summary, or with the conversation builder's message. A stop of `stop` throws
// rt::Cancelled and leaves the reply as it was.
[[nodiscard]] Status compact_context(TurnHost& host, const std::vector<ToolDef>& tools, std::string_view focus,
                                     const TurnContext& context, Guarded<LiveReply>& live,
                                     const ModelRequestTimings& timings, std::stop_token stop);

}  // namespace velmo

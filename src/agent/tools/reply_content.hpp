// Walks over the content blocks of replies and conversations that the turn loop, the reply
// accumulation and the compaction share: appending reply text, finding the tool results, and
// the web sources of a reply.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmo {
struct ChatMessage;
}

namespace velmo::tools {

// Adds `text` to the last block when that is an object whose "type" is "text" (a missing or
// non-text "text" counts as empty); otherwise appends {"type": "text", "text": text}, also for an
// empty text.
void append_text_block(std::vector<nlohmann::json>& blocks, std::string_view text);

// Where a block lies in a conversation: the message's index and the block's index in it.
struct BlockPosition {
  std::size_t message = 0;
  std::size_t block = 0;

  bool operator==(const BlockPosition&) const = default;
};

// The positions of the tool results ("tool_result" and "web_fetch_tool_result" blocks) of a
// conversation, in order, found one at a time as the walk goes on. The blocks may be changed
// while the walk runs, but no message or block may be added or removed.
class ToolResultPositions {
 public:
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = BlockPosition;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    const BlockPosition& operator*() const { return m_at; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return m_messages == nullptr; }

   private:
    friend class ToolResultPositions;
    explicit iterator(const std::vector<ChatMessage>& messages);
    void settle();  // moves to the first tool result at or after m_at; ends when there is none

    const std::vector<ChatMessage>* m_messages = nullptr;
    BlockPosition m_at;
  };

  explicit ToolResultPositions(const std::vector<ChatMessage>& messages) : m_messages(&messages) {}
  iterator begin() const { return iterator(*m_messages); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const std::vector<ChatMessage>* m_messages;
};

inline ToolResultPositions tool_result_positions(const std::vector<ChatMessage>& messages) {
  return ToolResultPositions(messages);
}

// The urls of a reply's sources taken so far.
using SeenUrls = std::unordered_set<std::string>;

// The iterator step over one list of web-search results (a JSON array; anything else has no
// items): from position `at` on, the next item that is an object with a text "url" not yet in
// `seen`, as {"title": its text "title", else the url; "url"}; the url joins `seen` and `at`
// moves past the item. Nothing when the list is exhausted.
std::optional<nlohmann::json> unique_sources(const nlohmann::json& list, std::size_t& at, SeenUrls& seen);

// The sources of a reply: `unique_sources` over the "content" of each "web_search_tool_result"
// block, in block order, with one set of seen urls; each url once, first occurrence first.
std::vector<nlohmann::json> collect_reply_sources(const std::vector<nlohmann::json>& blocks);

}  // namespace velmo::tools

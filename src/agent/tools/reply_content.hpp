// Walks over the content blocks of replies and conversations that the turn loop, the reply
// accumulation and the compaction share: appending reply text, finding the tool results, and
// the web sources of a reply.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// Whether a block is a tool's result: an object whose "type" is "tool_result" or
// "web_fetch_tool_result".
bool is_tool_result_block(const nlohmann::json& block);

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

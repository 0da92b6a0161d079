/*
 * Reads and extends content blocks held as JSON, tolerating blocks of an unexpected shape.
 * Appending merges neighbouring text, while source collection steps through each result list with
 * unique_sources, sharing one set of urls across all the lists.
 */
#include "agent/tools/reply_content.hpp"

#include "llm/reply_blocks.hpp"

#include <nlohmann/json.hpp>

namespace velmo::tools {

namespace {

using nlohmann::json;

// The block's "type" when it is an object with a text "type".
std::string_view block_type(const json& block) {
  if (!block.is_object()) return {};
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return {};
  // A view into the block's own string: it is valid only while the block stays unchanged.
  return type->get_ref<const std::string&>();
}

}  // namespace

void append_text_block(std::vector<json>& blocks, std::string_view text) {
  if (!blocks.empty() && block_type(blocks.back()) == "text") {
    json& last = blocks.back();
    // Indexing adds a null member when "text" is missing; the next step turns it into an empty
    // string, without which get_ref would throw.
    json& old = last["text"];
    if (!old.is_string()) old = "";
    old.get_ref<std::string&>() += text;
    return;
  }
  blocks.push_back(json{{"type", "text"}, {"text", text}});
}

bool is_tool_result_block(const json& block) {
  const std::string_view type = block_type(block);
  return type == "tool_result" || type == "web_fetch_tool_result";
}

std::optional<json> unique_sources(const json& list, std::size_t& at, SeenUrls& seen) {
  if (!list.is_array()) return std::nullopt;
  while (at < list.size()) {
    // `at` moves on before the item is judged, so a skipped item is not met again and the loop
    // must end.
    std::optional<SourceItem> item = source_item(list[at++]);
    if (!item || !seen.insert(item->url).second) continue;
    return json{{"title", std::move(item->title)}, {"url", std::move(item->url)}};
  }
  return std::nullopt;
}

std::vector<json> collect_reply_sources(const std::vector<json>& blocks) {
  std::vector<json> sources;
  SeenUrls seen;
  for (const json& block : blocks) {
    if (block_type(block) != "web_search_tool_result") continue;
    const auto content = block.find("content");
    if (content == block.end()) continue;
    // The position starts over for each block, but `seen` does not.
    std::size_t at = 0;
    while (std::optional<json> source = unique_sources(*content, at, seen)) sources.push_back(std::move(*source));
  }
  return sources;
}

}  // namespace velmo::tools

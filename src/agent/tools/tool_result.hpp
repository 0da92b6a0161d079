// What one tool call gives back to the turn loop, and the "tool_result" content block it becomes
// in the conversation, the chat file and the interface.
#pragma once

#include "localchats/chat_records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmo::tools {

struct ToolOutput {
  std::string text;  // what the model reads; the message when `is_error` is set
  bool is_error = false;
  nlohmann::ordered_json meta;      // for the interface, its members in the tool's order; null: none
  std::optional<Attachment> image;  // a picture that goes with the result (a file on disk)
};

// A plain result and a failed one: the text, no meta, no picture.
ToolOutput tool_text_result(std::string_view text);
ToolOutput tool_error_result(std::string_view text);

// The block {"type": "tool_result", "tool_use_id", "content", then "is_error": true, "meta" and
// "image" only when the output has them}; the image without "size" when that is unknown. Bytes
// of the text that are not UTF-8 become U+FFFD.
nlohmann::ordered_json tool_result_block(ToolOutput output, std::string_view tool_use_id);

}  // namespace velmo::tools

#include "agent/tools/tool_result.hpp"

#include "common/utf8.hpp"

namespace velmo::tools {

ToolOutput tool_text_result(std::string_view text) {
  return ToolOutput{std::string(text), false, nullptr, std::nullopt};
}

ToolOutput tool_error_result(std::string_view text) {
  return ToolOutput{std::string(text), true, nullptr, std::nullopt};
}

nlohmann::ordered_json tool_result_block(ToolOutput output, std::string_view tool_use_id) {
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = tool_use_id;
  // The text may hold bytes of a file or of a command's output: JSON takes UTF-8 only.
  if (!is_valid_utf8(output.text)) output.text = utf8_lossy(output.text);
  block["content"] = std::move(output.text);
  if (output.is_error) block["is_error"] = true;
  if (!output.meta.is_null()) block["meta"] = std::move(output.meta);
  if (output.image) block["image"] = attachment_json(*output.image);
  return block;
}

}  // namespace velmo::tools

// Request bodies of a streamed chat: the Anthropic Messages format and the
// OpenAI-compatible chat-completions format, built from one provider-neutral
// conversation.
#include "llm/request_body.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "llm/conversation.hpp"

namespace velmo {

namespace {

using json = nlohmann::json;

constexpr std::uint32_t kDefaultReplyLimit = 8192;
constexpr std::uint32_t kReasoningFloor = 5120;
constexpr std::uint32_t kReasoningBudget = 4096;

const char* role_name(LlmRole role) { return role == LlmRole::assistant ? "assistant" : "user"; }

bool is_text_or_image(const ContentBlock& block) {
  return std::holds_alternative<block::Text>(block) || std::holds_alternative<block::Image>(block);
}

bool only_texts_and_images(const std::vector<ContentBlock>& blocks) {
  return std::all_of(blocks.begin(), blocks.end(), is_text_or_image);
}

// The temperature to three decimal places, halves away from zero; null when not
// finite.
json rounded_temperature(double value) {
  const double rounded = std::round(value * 1000.0) / 1000.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

// The trailing white space of the last assistant message is left out: providers
// refuse a final assistant text that ends with it.
void trim_end(std::string& text) { text.resize(trim_unicode_end(text).size()); }

// ---- Anthropic
// ------------------------------------------------------------------------------

json image_block(const block::Image& image) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}};
}

bool is_text_part(const json& part) {
  if (!part.is_object()) return false;
  const auto type = part.find("type");
  const auto text = part.find("text");
  return type != part.end() && *type == "text" && text != part.end() && text->is_string();
}

// Writes the gathered text as a text part when it is not blank, and clears it.
void anthropic_text_block(json& parts, std::string& gathered) {
  if (!is_blank_text(gathered)) parts.push_back({{"type", "text"}, {"text", gathered}});
  gathered.clear();
}

json anthropic_tool_result(const block::ToolResult& result) {
  json part{{"type", "tool_result"}, {"tool_use_id", result.tool_use_id}, {"content", result.content}};
  if (result.is_error) part["is_error"] = true;
  return part;
}

// The part of a block other than a text or a tool result; null for a block that
// is left out.
json anthropic_part(const ContentBlock& block) {
  if (const auto* image = std::get_if<block::Image>(&block)) return image_block(*image);
  if (const auto* thinking = std::get_if<block::Thinking>(&block)) {
    if (thinking->signature.empty()) return nullptr;
    return {{"type", "thinking"}, {"thinking", thinking->thinking}, {"signature", thinking->signature}};
  }
  if (const auto* use = std::get_if<block::ToolUse>(&block))
    return {{"type", "tool_use"}, {"id", use->id}, {"name", use->name}, {"input", use->input}};
  if (const auto* raw = std::get_if<block::Raw>(&block)) return raw->value;
  return nullptr;
}

// A message of texts and pictures: a plain string, or the pictures followed by
// the text.
json anthropic_simple_content(const std::vector<ContentBlock>& blocks, bool trim_text) {
  std::string text = join_paragraphs(blocks);
  if (trim_text) trim_end(text);
  json images = json::array();
  for (const ContentBlock& block : blocks)
    if (const auto* image = std::get_if<block::Image>(&block)) images.push_back(image_block(*image));
  if (images.empty()) return text;
  if (!is_blank_text(text)) images.push_back({{"type", "text"}, {"text", std::move(text)}});
  return images;
}

// Any other message: the tool results first, then the other blocks in order
// with neighbouring texts gathered into one part.
json anthropic_parts(const std::vector<ContentBlock>& blocks, bool trim_text) {
  json parts = json::array();
  for (const ContentBlock& block : blocks)
    if (const auto* result = std::get_if<block::ToolResult>(&block)) parts.push_back(anthropic_tool_result(*result));
  std::string gathered;
  for (const ContentBlock& block : blocks) {
    if (std::holds_alternative<block::ToolResult>(block)) continue;
    if (const auto* text = std::get_if<block::Text>(&block)) {
      if (is_blank_text(text->text)) continue;
      if (!gathered.empty()) gathered += "\n\n";
      gathered += text->text;
      continue;
    }
    anthropic_text_block(parts, gathered);
    json part = anthropic_part(block);
    if (!part.is_null()) parts.push_back(std::move(part));
  }
  anthropic_text_block(parts, gathered);
  if (trim_text && !parts.empty() && is_text_part(parts.back())) trim_end(parts.back()["text"].get_ref<std::string&>());
  return parts;
}

json anthropic_message(const LlmMessage& message, bool last) {
  const bool trim_text = last && message.role == LlmRole::assistant;
  json content = only_texts_and_images(message.blocks) ? anthropic_simple_content(message.blocks, trim_text)
                                                       : anthropic_parts(message.blocks, trim_text);
  return {{"role", role_name(message.role)}, {"content", std::move(content)}};
}

json anthropic_body(const LlmConversation& conversation, std::string_view model, const ChatOptions& options) {
  const bool reasoning = options.reasoning.value_or(false);
  std::uint32_t max_tokens = options.maxTokens.value_or(kDefaultReplyLimit);
  if (reasoning) max_tokens = std::max(max_tokens, kReasoningFloor);

  json messages = json::array();
  for (std::size_t i = 0; i < conversation.messages.size(); ++i)
    messages.push_back(anthropic_message(conversation.messages[i], i + 1 == conversation.messages.size()));

  json body{{"model", model}, {"max_tokens", max_tokens}, {"messages", std::move(messages)}, {"stream", true}};
  if (conversation.system) body["system"] = *conversation.system;
  if (reasoning) {
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", kReasoningBudget}};
  } else if (options.temperature) {
    body["temperature"] = rounded_temperature(std::clamp(static_cast<double>(*options.temperature), 0.0, 1.0));
  }

  json tools = json::array();
  for (const ToolDef& tool : options.tools)
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
  for (const json& server_tool : options.serverTools) tools.push_back(server_tool);
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    if (options.toolChoiceNone) body["tool_choice"] = {{"type", "none"}};
  }
  return body;
}

// ---- OpenAI-compatible
// ----------------------------------------------------------------------

// The next `Text` or `Image` block from `at` on, with `at` moved past it; null
// when none is left.
const ContentBlock* next_text_or_image_block(const std::vector<ContentBlock>& blocks, std::size_t& at) {
  while (at < blocks.size()) {
    const ContentBlock& block = blocks[at++];
    if (is_text_or_image(block)) return &block;
  }
  return nullptr;
}

// Whether the texts and pictures of a message show anything (its other blocks
// aside).
bool has_visible_text_or_image(const std::vector<ContentBlock>& blocks) {
  std::vector<ContentBlock> texts;
  std::size_t at = 0;
  while (const ContentBlock* block = next_text_or_image_block(blocks, at)) {
    if (std::holds_alternative<block::Image>(*block)) return true;
    texts.push_back(*block);
  }
  return !blocks_are_blank(texts);
}

// The content of the texts and pictures of a message (its other blocks are not
// read): a plain string, or the text followed by the pictures as data
// addresses.
json openai_content_parts(const std::vector<ContentBlock>& blocks) {
  std::string text = join_paragraphs(blocks);
  json images = json::array();
  std::size_t at = 0;
  while (const ContentBlock* block = next_text_or_image_block(blocks, at)) {
    const auto* image = std::get_if<block::Image>(block);
    if (!image) continue;
    std::string url = "data:" + image->media_type + ";base64," + image->data;
    images.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  if (images.empty()) return text;
  json parts = json::array();
  if (!is_blank_text(text)) parts.push_back({{"type", "text"}, {"text", std::move(text)}});
  for (json& image : images) parts.push_back(std::move(image));
  return parts;
}

json openai_tool_calls(const std::vector<ContentBlock>& blocks) {
  json calls = json::array();
  for (const ContentBlock& block : blocks) {
    const auto* use = std::get_if<block::ToolUse>(&block);
    if (!use) continue;
    // Compact, members sorted; a string that is not valid UTF-8 is mended
    // rather than thrown on.
    std::string arguments = use->input.dump(-1, ' ', false, json::error_handler_t::replace);
    calls.push_back({{"id", use->id},
                     {"type", "function"},
                     {"function", {{"name", use->name}, {"arguments", std::move(arguments)}}}});
  }
  return calls;
}

json openai_tool_message(const block::ToolResult& result) {
  return {{"role", "tool"}, {"tool_call_id", result.tool_use_id}, {"content", result.content}};
}

// An assistant message with tool calls, thinking or stored blocks: its text and
// its calls.
void add_openai_assistant(json& messages, const LlmMessage& message) {
  std::string text = join_paragraphs(message.blocks);
  json calls = openai_tool_calls(message.blocks);
  if (!calls.empty()) {
    json content = is_blank_text(text) ? json(nullptr) : json(std::move(text));
    messages.push_back({{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}});
  } else if (!is_blank_text(text)) {
    messages.push_back({{"role", "assistant"}, {"content", std::move(text)}});
  }
}

// A user message with tool results: one tool message each, then its texts and
// pictures.
void add_openai_user(json& messages, const LlmMessage& message) {
  for (const ContentBlock& block : message.blocks)
    if (const auto* result = std::get_if<block::ToolResult>(&block)) messages.push_back(openai_tool_message(*result));
  if (has_visible_text_or_image(message.blocks))
    messages.push_back({{"role", "user"}, {"content", openai_content_parts(message.blocks)}});
}

json openai_body(const LlmConversation& conversation, std::string_view model, const ChatOptions& options) {
  json messages = json::array();
  if (conversation.system) messages.push_back({{"role", "system"}, {"content", *conversation.system}});
  for (const LlmMessage& message : conversation.messages) {
    if (only_texts_and_images(message.blocks))
      messages.push_back({{"role", role_name(message.role)}, {"content", openai_content_parts(message.blocks)}});
    else if (message.role == LlmRole::assistant)
      add_openai_assistant(messages, message);
    else
      add_openai_user(messages, message);
  }

  json body{{"model", model},
            {"messages", std::move(messages)},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}}};
  if (options.maxTokens) body["max_tokens"] = *options.maxTokens;
  if (options.temperature) body["temperature"] = rounded_temperature(*options.temperature);
  if (!options.tools.empty()) {
    json tools = json::array();
    for (const ToolDef& tool : options.tools)
      tools.push_back(
          {{"type", "function"},
           {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}});
    body["tools"] = std::move(tools);
    if (options.toolChoiceNone) body["tool_choice"] = "none";
  }
  return body;
}

}  // namespace

json build_request_body(const LlmConversation& conversation, bool anthropic, std::string_view model,
                        const ChatOptions& options) {
  return anthropic ? anthropic_body(conversation, model, options) : openai_body(conversation, model, options);
}

}  // namespace velmo

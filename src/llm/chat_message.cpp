// The chat messages and options of an llm_chat call, read with the argument reader's complaints.
#include "commands/record_fields.hpp"
#include "common/json_complaints.hpp"
#include "llm/conversation.hpp"

namespace velmo {

namespace {

using nlohmann::json;

// A member that may be missing (the empty text) but is a string when given.
Result<std::string> text_or_empty(const RecordFields& fields, std::string_view key) {
  const json* value = fields.find(key);
  if (!value) return std::string();
  if (!value->is_string()) return fail(invalid_type_text(*value, "a string"));
  return value->get<std::string>();
}

// A list that may be missing (empty) but is an array when given.
Result<const json*> list_or_empty(const RecordFields& fields, std::string_view key) {
  static const json empty = json::array();
  const json* value = fields.find(key);
  if (!value) return &empty;
  if (!value->is_array()) return fail(invalid_type_text(*value, "a sequence"));
  return value;
}

Result<ChatMessage> message_from_object(const json& value) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct ChatMessage"));
  ChatMessage message;
  message.role = TRY(fields.text("role"));
  message.content = TRY(text_or_empty(fields, "content"));
  for (const json& attachment : *TRY(list_or_empty(fields, "attachments")))
    message.attachments.push_back(TRY(read_record(attachment, std::type_identity<Attachment>{})));
  const json* blocks = TRY(list_or_empty(fields, "blocks"));
  message.blocks.assign(blocks->begin(), blocks->end());
  return message;
}

}  // namespace

Result<ChatMessage> read_record(const json& value, std::type_identity<ChatMessage>) {
  if (!value.is_array()) return message_from_object(value);
  return message_from_object(TRY(record_from_values(value, {"role", "content", "attachments", "blocks"}, "ChatMessage")));
}

Result<ChatOptions> read_record(const json& value, std::type_identity<ChatOptions>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct ChatOptions"));
  ChatOptions options;
  options.system = TRY(fields.optional_text("system"));
  options.maxTokens = TRY(fields.optional_u32("maxTokens"));
  if (auto temperature = TRY(fields.optional_number("temperature")))
    options.temperature = static_cast<float>(*temperature);
  options.reasoning = TRY(fields.optional_flag("reasoning"));
  options.webSearch = TRY(fields.optional_flag("webSearch"));
  return options;
}

}  // namespace velmo

// The provider-neutral form of a model request: a system text and user and assistant messages
// made of typed content blocks; built from the interface's chat messages, from the blocks that a
// stored assistant message keeps, and from attached files. Every model request of the program
// (chats, agent turns, compaction, titles, commit messages) is put into this form first.
#pragma once

#include "commands/record_fields.hpp"
#include "common/result.hpp"
#include "localchats/chat_records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmo {

// One message of an llm_chat request as the interface sends it: an object with these keys, or
// an array of the four values in this order.
struct ChatMessage {
  std::string role;  // "user", "assistant" or "system", compared trimmed
  std::string content;
  std::vector<Attachment> attachments;
  std::vector<nlohmann::json> blocks;  // the stored content blocks of an assistant message

  bool operator==(const ChatMessage&) const = default;
};

// A tool offered to the model.
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;

  bool operator==(const ToolDef&) const = default;
};

// The options of one model request. The interface sends system, maxTokens, temperature,
// reasoning and webSearch; the rest are set by the program's own callers.
struct ChatOptions {
  std::vector<ToolDef> tools;
  std::vector<nlohmann::json> serverTools;  // provider-side tools, sent as they are (Anthropic format)
  std::optional<std::string> system;
  std::optional<std::uint32_t> maxTokens;
  std::optional<float> temperature;
  bool toolChoiceNone = false;     // the tools are listed, but the model may not call them
  std::optional<bool> reasoning;   // only true counts
  std::optional<bool> webSearch;   // only true counts

  bool operator==(const ChatOptions&) const = default;
};

// Readers of the interface's arguments; a value of the wrong type fails with the argument
// reader's own words ("invalid type: …, expected …").
[[nodiscard]] Result<ChatMessage> read_record(const nlohmann::json& value, std::type_identity<ChatMessage>);
[[nodiscard]] Result<ChatOptions> read_record(const nlohmann::json& value, std::type_identity<ChatOptions>);

namespace block {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Image {
  std::string data;        // Base64, standard alphabet with padding
  std::string media_type;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  bool operator==(const Image&) const = default;
};
struct Thinking {
  std::string thinking;
  std::string signature;  // may be empty: such a block is never sent
  bool operator==(const Thinking&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;  // an object
  bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct Raw {
  nlohmann::json value;  // any other stored block, kept whole
  bool operator==(const Raw&) const = default;
};
}  // namespace block

// One block of a provider message; the variants in this order.
using ContentBlock = std::variant<block::Text, block::Image, block::Thinking, block::ToolUse, block::ToolResult,
                                  block::Raw>;

enum class LlmRole { user, assistant };

struct LlmMessage {
  LlmRole role = LlmRole::user;
  std::vector<ContentBlock> blocks;

  bool operator==(const LlmMessage&) const = default;
};

struct LlmConversation {
  std::vector<LlmMessage> messages;
  std::optional<std::string> system;

  bool operator==(const LlmConversation&) const = default;
};

// A snapshot file's bytes: an error text, or nothing when the file is gone.
using SnapshotRead = std::function<Result<std::optional<std::string>>(const Attachment&)>;

// What the conversion of stored blocks needs for the screenshots that tool results refer to.
struct SnapshotSource {
  SnapshotRead read;
  std::size_t skip = 0;  // how many of the oldest snapshots are not sent
  std::size_t seen = 0;  // snapshots met so far in this conversation
};

// The one calling order for every caller's message list: the compaction cut, the conversion of
// each message (stored blocks, attachments read through `read`), blank messages dropped and
// neighbours of one role merged, the results of tool calls that never ran. `system` is the base
// system text; system messages are added to it.
[[nodiscard]] Result<LlmConversation> build_conversation(const std::vector<ChatMessage>& messages,
                                                         std::optional<std::string> system,
                                                         const SnapshotRead& read);
// The same over messages kept elsewhere, none of them copied.
[[nodiscard]] Result<LlmConversation> build_conversation(std::span<const ChatMessage* const> messages,
                                                         std::optional<std::string> system,
                                                         const SnapshotRead& read);

// A conversation as it will be sent: messages kept elsewhere, referred to, beside the messages
// made for it (which `made` keeps, at addresses that stay put).
struct ConversationView {
  ConversationView() = default;
  ConversationView(ConversationView&&) = default;
  ConversationView& operator=(ConversationView&&) = default;
  // A copy would refer to the original's made messages.
  ConversationView(const ConversationView&) = delete;
  ConversationView& operator=(const ConversationView&) = delete;

  std::vector<const ChatMessage*> messages;
  std::deque<ChatMessage> made;
};

// The stored blocks of one assistant message as provider messages.
[[nodiscard]] Result<std::vector<LlmMessage>> llm_messages_from_chat(const std::vector<nlohmann::json>& blocks,
                                                                     SnapshotSource& snapshots);

// The screenshot that a stored "tool_result" block refers to: its "image" member read as an
// attachment (an object or an array of the four values); nothing when it is missing, null or
// does not read as one, or the block is no tool result.
std::optional<Attachment> snapshot_attachment(const nlohmann::json& block);

// An attached file for the model: a text for the message (the file in a fence, or a placeholder)
// or a picture. `bytes` is nothing when the file is gone.
std::variant<std::string, block::Image> attachment_for_model(const Attachment& attachment,
                                                             const std::optional<std::string>& bytes);

// The history from the last compaction point on, after its summary.
std::vector<ChatMessage> apply_compaction(const std::vector<ChatMessage>& messages);
// The same as a view: only the summary and the rest of the message that holds the point are
// made; the other messages kept are referred to.
ConversationView cut_at_compaction(std::span<const ChatMessage* const> messages);

// Adds a failed result for every tool call that has none in the next message.
void fill_missing_tool_results(std::vector<LlmMessage>& messages);
block::ToolResult missing_tool_result(std::string tool_use_id);

void append_message_blocks(std::vector<ContentBlock>& target, std::vector<ContentBlock> blocks);
bool blocks_are_blank(const std::vector<ContentBlock>& blocks);
// The non-blank texts joined by blank lines.
std::string join_paragraphs(const std::vector<ContentBlock>& blocks);
// The picture format by the file's first bytes.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

}  // namespace velmo

// The one calling order that turns a caller's chat messages into the conversation of a model
// request: the compaction cut, the conversion of each message, merging, and the repair of tool
// calls left without a result.
#include "llm/conversation.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace velmo {

namespace {

using nlohmann::json;

// The newest snapshots win: with 5 in the kept history, build_conversation sets skip to 2 and the
// last 3 are sent.
constexpr std::size_t kSnapshotsSent = 3;

// The string check must precede get_ref, which throws when the stored value has another type.
bool is_compaction(const json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "compaction";
}

// The snapshots that the conversion will meet: those of the tool results kept by assistant
// messages.
std::size_t count_snapshots(std::span<const ChatMessage* const> messages) {
  std::size_t count = 0;
  for (const ChatMessage* message : messages) {
    if (trim_unicode(message->role) != "assistant") continue;
    for (const json& stored : message->blocks) count += snapshot_attachment(stored).has_value();
  }
  return count;
}

// The pointers refer into `messages`, so the vector must outlive them and must not reallocate
// while they are in use.
std::vector<const ChatMessage*> pointers_to(const std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> pointers;
  pointers.reserve(messages.size());
  for (const ChatMessage& message : messages) pointers.push_back(&message);
  return pointers;
}

// Drops blank messages and merges a message into the previous one of the same role.
void add_message(std::vector<LlmMessage>& list, LlmMessage message) {
  // The blank test comes before the role comparison, so a blank assistant message between two user
  // messages vanishes and those two then merge into one.
  if (blocks_are_blank(message.blocks)) return;
  if (!list.empty() && list.back().role == message.role) {
    append_message_blocks(list.back().blocks, std::move(message.blocks));
    return;
  }
  list.push_back(std::move(message));
}

// A message of typed text: the text parts in one paragraph-joined Text, then the pictures.
LlmMessage text_message(LlmRole role, const std::vector<std::string>& parts, std::vector<block::Image> images) {
  // With no parts the Text is empty; if there are no images either, add_message finds the message
  // blank and drops it.
  LlmMessage message{role, {}};
  message.blocks.push_back(block::Text{fmt::format("{}", fmt::join(parts, "\n\n"))});
  for (block::Image& image : images) message.blocks.push_back(std::move(image));
  return message;
}

// Attachment texts come before the typed text, in attachment order, and all of them end up in one
// Text block. Pictures are gathered separately and follow it.
Result<LlmMessage> user_message(const ChatMessage& message, const SnapshotRead& read) {
  std::vector<std::string> parts;
  std::vector<block::Image> images;
  for (const Attachment& attachment : message.attachments) {
    // A read error ends the whole conversion, while a file that is gone is an empty optional and
    // goes on to attachment_for_model.
    std::optional<std::string> bytes = TRY(read(attachment));
    auto sent = attachment_for_model(attachment, bytes);
    if (auto* text = std::get_if<std::string>(&sent)) {
      parts.push_back(std::move(*text));
    } else {
      images.push_back(std::get<block::Image>(std::move(sent)));
    }
  }
  if (!is_blank_text(message.content)) parts.push_back(message.content);
  return text_message(LlmRole::user, parts, std::move(images));
}

}  // namespace

Result<LlmConversation> build_conversation(const std::vector<ChatMessage>& messages, std::optional<std::string> system,
                                           const SnapshotRead& read) {
  // The temporary pointer vector lives until the call returns, and the finished conversation keeps
  // no pointers into it.
  return build_conversation(pointers_to(messages), std::move(system), read);
}

// Cuts the history first, so that only surviving messages are counted, read and converted. System
// texts are set aside in order after the base text, while the other messages pass through
// add_message into `list`. Any failed read or conversion, or an unknown role, returns an error
// instead of a partial conversation.
Result<LlmConversation> build_conversation(std::span<const ChatMessage* const> messages,
                                           std::optional<std::string> system, const SnapshotRead& read) {
  const ConversationView cut = cut_at_compaction(messages);
  // The total must be known before conversion starts, because the snapshots to skip are the oldest
  // ones, which are met first.
  const std::size_t snapshots_met = count_snapshots(cut.messages);
  SnapshotSource snapshots{read, snapshots_met > kSnapshotsSent ? snapshots_met - kSnapshotsSent : 0, 0};

  std::vector<std::string> system_parts;
  if (system && !is_blank_text(*system)) system_parts.emplace_back(trim_unicode(*system));
  std::vector<LlmMessage> list;
  for (const ChatMessage* kept : cut.messages) {
    const ChatMessage& message = *kept;
    const std::string_view role = trim_unicode(message.role);
    if (role == "system") {
      if (!is_blank_text(message.content)) system_parts.emplace_back(trim_unicode(message.content));
    } else if (role == "assistant" && !message.blocks.empty()) {
      // One stored message may become several provider messages. `snapshots` is shared across the
      // loop, so its count of snapshots seen runs through the whole conversation.
      for (LlmMessage& converted : TRY(llm_messages_from_chat(message.blocks, snapshots)))
        add_message(list, std::move(converted));
    } else if (role == "assistant") {
      std::vector<std::string> parts;
      if (!is_blank_text(message.content)) parts.push_back(message.content);
      add_message(list, text_message(LlmRole::assistant, parts, {}));
    } else if (role == "user") {
      add_message(list, TRY(user_message(message, read)));
    } else {
      return fail(fmt::format("неизвестная роль сообщения «{}»", truncate_chars(role, 20)));
    }
  }
  // Blank messages are already gone here, so a history of only blank or system messages also
  // fails.
  if (list.empty()) return fail("нет сообщений для отправки");
  // This must follow merging: results are looked for only in the message directly after a call,
  // and merging settles which message that is.
  fill_missing_tool_results(list);

  LlmConversation conversation{std::move(list), std::nullopt};
  if (!system_parts.empty()) conversation.system = fmt::format("{}", fmt::join(system_parts, "\n\n"));
  return conversation;
}

std::vector<ChatMessage> apply_compaction(const std::vector<ChatMessage>& messages) {
  const ConversationView cut = cut_at_compaction(pointers_to(messages));
  std::vector<ChatMessage> out;
  out.reserve(cut.messages.size());
  for (const ChatMessage* message : cut.messages) out.push_back(*message);
  return out;
}

// Scans every block of every message and lets the last compaction point win. The view then holds
// the system messages up to the holder, the summary as a user message, the holder's later blocks
// and all messages after it. Without a point, every message is referred to unchanged.
ConversationView cut_at_compaction(std::span<const ChatMessage* const> messages) {
  ConversationView view;
  std::optional<std::size_t> holder;
  std::size_t point = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::size_t j = 0; j < messages[i]->blocks.size(); ++j) {
      if (!is_compaction(messages[i]->blocks[j])) continue;
      holder = i;
      point = j;
    }
  }
  if (!holder) {
    view.messages.assign(messages.begin(), messages.end());
    return view;
  }

  const ChatMessage& held = *messages[*holder];
  // System messages after the point stay where they are, so each system text is sent once.
  for (std::size_t i = 0; i <= *holder; ++i) {
    if (messages[i]->role == "system") view.messages.push_back(messages[i]);
  }
  auto summary = held.blocks[point].find("summary");
  // A missing or non-string summary leaves the heading with an empty body. Later additions to the
  // deque do not move this message, so the pointer taken below stays valid.
  view.made.push_back(ChatMessage{
      "user",
      fmt::format("Резюме предыдущей части разговора (контекст сжат):\n\n{}",
                  summary != held.blocks[point].end() && summary->is_string() ? summary->get<std::string>() : ""),
      {},
      {}});
  view.messages.push_back(&view.made.back());
  // With 5 blocks and the point at index 2, blocks 3 and 4 are kept. If the point is the last
  // block, no remainder message is made.
  if (point + 1 < held.blocks.size()) {
    view.made.push_back(
        ChatMessage{held.role, "", held.attachments, {held.blocks.begin() + point + 1, held.blocks.end()}});
    view.messages.push_back(&view.made.back());
  }
  view.messages.insert(view.messages.end(), messages.begin() + *holder + 1, messages.end());
  return view;
}

block::ToolResult missing_tool_result(std::string tool_use_id) {
  return block::ToolResult{std::move(tool_use_id), "Не выполнено: ответ остановили раньше.", true};
}

// Pairs each assistant message with the one directly after it by tool call id. A result found
// further on does not count, and results already present are left untouched.
void fill_missing_tool_results(std::vector<LlmMessage>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != LlmRole::assistant) continue;
    const bool next_is_user = i + 1 < messages.size() && messages[i + 1].role == LlmRole::user;
    std::unordered_set<std::string> answered;
    if (next_is_user) {
      for (const ContentBlock& block : messages[i + 1].blocks) {
        if (const auto* result = std::get_if<block::ToolResult>(&block)) answered.insert(result->tool_use_id);
      }
    }
    std::vector<ContentBlock> missing;
    for (const ContentBlock& block : messages[i].blocks) {
      const auto* call = std::get_if<block::ToolUse>(&block);
      if (call && !answered.contains(call->id)) missing.push_back(missing_tool_result(call->id));
    }
    if (missing.empty()) continue;
    if (next_is_user) {
      std::vector<ContentBlock>& next = messages[i + 1].blocks;
      // Results go in front of the user's own blocks, as Anthropic's format requires tool results
      // ahead of text in that message.
      next.insert(next.begin(), std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
    } else {
      // Reached when the next message is another assistant message or there is none. The inserted
      // user message lands at i + 1, and the loop then passes over it by role. The insertion may
      // reallocate the vector, so no reference into it is used afterwards.
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      LlmMessage{LlmRole::user, std::move(missing)});
    }
  }
}

}  // namespace velmo

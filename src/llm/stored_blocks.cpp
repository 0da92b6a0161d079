// The content blocks that a stored assistant message keeps (as the agent wrote them), turned back
// into provider messages: assistant blocks, and user blocks for tool results and the user's notes,
// with the screenshots of the last tool results read from disk.
#include "common/base64.hpp"
#include "common/unicode.hpp"
#include "llm/conversation.hpp"
#include "llm/reply_blocks.hpp"

#include <fmt/format.h>

namespace velmo {

namespace {

using nlohmann::json;

// Bounds the raw picture bytes, not the base64 text sent, which is a third longer: 20,971,520
// bytes become 27,962,028 characters. A picture of exactly this size still passes.
constexpr std::size_t kSnapshotMaxBytes = 20'971'520;

// What one stored block becomes. The block and its extras share one role, which decides the
// message they join.
struct Converted {
  LlmRole role = LlmRole::assistant;
  ContentBlock block;
  std::vector<ContentBlock> extra;  // a tool result's snapshot, after the result
};

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart from a stored empty one.
std::string string_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing member, 1 or "true" gives false.
bool bool_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A note sent before any reasoning or answer text goes out unchanged. Otherwise it is wrapped in
// instructions to the model: `wrote` asks it to go on from where the answer stopped, and non-blank
// reasoning is quoted after that.
std::string note_text(const json& note) {
  std::string text = string_member(note, "text");
  std::string reasoning(trim_unicode(string_member(note, "reasoning")));
  const bool wrote = bool_member(note, "wrote");
  if (reasoning.empty() && !wrote) return text;
  std::string out = fmt::format("Дополнение, которое я отправил, пока ты отвечал:\n{}\n\nУчти его и продолжи", text);
  // Both endings finish the sentence that the format string above leaves open, hence the leading
  // space in the first and the bare full stop in the second.
  out += wrote ? " ответ с того места, где остановился: начало ответа выше, не повторяй его." : ".";
  if (!reasoning.empty()) {
    out += fmt::format(
        "\n\nТвои рассуждения до дополнения (продолжай их, не начинай заново):\n<рассуждения>\n{}\n</рассуждения>",
        reasoning);
  }
  return out;
}

// The snapshot's picture blocks, or a line for the result's content when it is not sent.
struct Snapshot {
  std::vector<ContentBlock> blocks;
  std::optional<std::string> placeholder;
};

Result<Snapshot> snapshot_of(const Attachment& image, const std::string& tool_use_id, SnapshotSource& snapshots) {
  // Counts each snapshot, sent or not, so that `skip` refers to positions in the whole sequence.
  // With skip = 2 the first two get n = 0 and 1 and are never read; the third, n = 2, is the first
  // one read.
  const std::size_t n = snapshots.seen++;
  if (n < snapshots.skip) return Snapshot{{}, "[снимок не отправлен — устарел]"};
  // A failed read ends the whole conversion with its error, while a picture that is merely absent
  // becomes a line of text.
  std::optional<std::string> bytes = TRY(snapshots.read(image));
  if (!bytes) return Snapshot{{}, "[снимок не найден]"};
  // The media type comes from the bytes themselves, not from the stored attachment, so it
  // describes the data really sent.
  std::optional<std::string> media_type = sniff_image_mime(*bytes);
  if (!media_type || bytes->size() > kSnapshotMaxBytes) return Snapshot{{}, "[снимок не читается]"};
  // The picture stands outside the tool result, so a line with the call's id ties the two
  // together.
  return Snapshot{{block::Text{fmt::format("Снимок к результату вызова {}:", tool_use_id)},
                   block::Image{base64_encode(*bytes), std::move(*media_type)}},
                  std::nullopt};
}

Result<Converted> tool_result(const json& stored, SnapshotSource& snapshots) {
  auto content = stored.find("content");
  block::ToolResult result{string_member(stored, "tool_use_id"),
                           tool_result_text(content == stored.end() ? nullptr : &*content),
                           bool_member(stored, "is_error")};
  // Done before the snapshot line is added, so an empty result with a lost picture reads
  // "(пусто)", then "[снимок не найден]".
  if (trim_unicode(result.content).empty()) result.content = "(пусто)";
  Converted out{LlmRole::user, {}, {}};
  if (std::optional<Attachment> image = snapshot_attachment(stored)) {
    Snapshot snapshot = TRY(snapshot_of(*image, result.tool_use_id, snapshots));
    if (snapshot.placeholder) result.content = fmt::format("{}\n{}", result.content, *snapshot.placeholder);
    out.extra = std::move(snapshot.blocks);
  }
  // `result` is moved last because the snapshot code above still reads its id and extends its
  // content.
  out.block = std::move(result);
  return out;
}

// An empty optional means the block is dropped: it is not an object, or has no type. An error
// comes only from reading a snapshot.
Result<std::optional<Converted>> convert(const json& stored, SnapshotSource& snapshots) {
  if (!stored.is_object()) return std::nullopt;
  const std::string type = string_member(stored, "type");
  if (type.empty()) return std::nullopt;
  if (type == "text") return Converted{LlmRole::assistant, block::Text{string_member(stored, "text")}, {}};
  if (type == "note") return Converted{LlmRole::user, block::Text{note_text(stored)}, {}};
  if (type == "thinking") {
    return Converted{
        LlmRole::assistant, block::Thinking{string_member(stored, "thinking"), string_member(stored, "signature")}, {}};
  }
  if (type == "tool_use") {
    // The input is forced to an object: one that is missing or of another kind becomes {}.
    auto input = stored.find("input");
    return Converted{LlmRole::assistant,
                     block::ToolUse{string_member(stored, "id"), string_member(stored, "name"),
                                    input != stored.end() && input->is_object() ? *input : json::object()},
                     {}};
  }
  if (type == "tool_result") return TRY(tool_result(stored, snapshots));
  // Any other type is kept whole as the assistant's. The Anthropic body sends it back as it is;
  // the OpenAI-compatible body leaves it out.
  return Converted{LlmRole::assistant, block::Raw{stored}, {}};
}

}  // namespace

// Checks the block's type itself, so it can be given any stored block. An image record that cannot
// be read counts as no image: the result then gets no placeholder and does not advance `seen`.
std::optional<Attachment> snapshot_attachment(const json& stored) {
  if (!stored.is_object() || string_member(stored, "type") != "tool_result") return std::nullopt;
  auto image = stored.find("image");
  if (image == stored.end() || image->is_null()) return std::nullopt;
  auto attachment = read_record(*image, std::type_identity<Attachment>{});
  if (!attachment) return std::nullopt;
  return std::move(*attachment);
}

// Joins neighbouring blocks of one role into one message. For example text, tool_use, tool_result,
// note, text become three: assistant with two blocks, user with two, assistant with one.
Result<std::vector<LlmMessage>> llm_messages_from_chat(const std::vector<json>& blocks, SnapshotSource& snapshots) {
  std::vector<LlmMessage> messages;
  for (const json& stored : blocks) {
    std::optional<Converted> converted = TRY(convert(stored, snapshots));
    // Skipped before the role check, so a dropped block does not split a message.
    if (!converted) continue;
    if (messages.empty() || messages.back().role != converted->role) messages.push_back({converted->role, {}});
    std::vector<ContentBlock>& target = messages.back().blocks;
    target.push_back(std::move(converted->block));
    append_message_blocks(target, std::move(converted->extra));
  }
  return messages;
}

}  // namespace velmo

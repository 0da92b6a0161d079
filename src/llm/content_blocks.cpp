// Small operations on the content blocks of provider messages, which the conversation and the
// request bodies share.
#include "common/unicode.hpp"
#include "llm/conversation.hpp"

namespace velmo {

namespace {

}  // namespace

// Moves, tests and joins typed content blocks, and names an image's format from its leading bytes.
// The blank test and the paragraph join both rely on is_blank_text, so whitespace-only text
// neither keeps a message alive nor adds a paragraph. Nothing here holds state, and an empty block
// list is valid input throughout.
void append_message_blocks(std::vector<ContentBlock>& target, std::vector<ContentBlock> blocks) {
  target.insert(target.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
}

bool blocks_are_blank(const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& block : blocks) {
    if (const auto* text = std::get_if<block::Text>(&block)) {
      if (!is_blank_text(text->text)) return false;
    } else if (const auto* thinking = std::get_if<block::Thinking>(&block)) {
      // Thinking counts as content only when signed; any block that is neither Text nor Thinking
      // makes the list non-blank at once.
      if (!thinking->signature.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string join_paragraphs(const std::vector<ContentBlock>& blocks) {
  std::string joined;
  for (const ContentBlock& block : blocks) {
    const auto* text = std::get_if<block::Text>(&block);
    if (!text || is_blank_text(text->text)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text->text;
  }
  return joined;
}

std::optional<std::string> sniff_image_mime(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // RIFF is a general container, so the tag at offset 8 decides; the size test keeps substr within
  // range.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace velmo

/*
 * Checks the helpers that work on lists of content blocks (whether a list is blank, how its texts
 * join, how blocks are appended) and the one that tells a picture's type from its leading bytes.
 */
#include "llm/conversation.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(ContentBlocks, BlankAndJoinedTexts) {
  using Blocks = std::vector<ContentBlock>;
  // A no-break space counts as blank, and so does thinking without a signature, even when it has
  // text.
  const Blocks blank = {block::Text{" \n\u00A0"}, block::Thinking{"думаю", ""}, block::Text{""}};
  EXPECT_TRUE(blocks_are_blank(blank));
  EXPECT_TRUE(blocks_are_blank({}));
  // Adds one block at a time to the blank list. A signature, a picture without data or an empty
  // tool result is enough to make the list not blank.
  for (const ContentBlock& visible : Blocks{block::Text{" x "}, block::Thinking{"", "sig"}, block::Image{"", "image/png"},
                                           block::ToolUse{"t", "n", nlohmann::json::object()},
                                           block::ToolResult{"t", "", false}, block::Raw{nlohmann::json::object()}}) {
    Blocks blocks = blank;
    blocks.push_back(visible);
    EXPECT_FALSE(blocks_are_blank(blocks)) << visible.index();
  }
  // Blank texts and pictures add no separator, and the texts that remain keep their own spaces.
  EXPECT_EQ(join_paragraphs({block::Text{" a "}, block::Text{"  "}, block::Image{}, block::Text{"b\n"}}), " a \n\nb\n");
  EXPECT_EQ(join_paragraphs(blank), "");

  Blocks target = {block::Text{"a"}};
  // Neighbouring texts stay separate blocks.
  append_message_blocks(target, {block::Text{"b"}, block::ToolResult{"t", "c", true}});
  EXPECT_EQ(target, (Blocks{block::Text{"a"}, block::Text{"b"}, block::ToolResult{"t", "c", true}}));
}

TEST(ContentBlocks, PicturesKnownByTheirFirstBytes) {
  // A type needs its complete signature: seven of the eight PNG bytes are not enough. For WebP the
  // four bytes after RIFF may hold anything, but WEBP must follow them in full.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"GIF87a..", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"RIFFxxxxWEB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_image_mime(bytes), type) << bytes;
}

}  // namespace
}  // namespace velmo

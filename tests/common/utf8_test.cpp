#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct LossyCase {
  std::string in, out;
};

// One U+FFFD per maximal invalid subpart; well-formed text passes unchanged.
const LossyCase kLossyCases[] = {
    {"", ""},
    {"settings.json", "settings.json"},
    {"папка", "папка"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // U+1F600
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF
    {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"}, // around the surrogates
    {"a\xFF"
     "b",
     "a" + R + "b"},
    {"\xF0\x9F\x98", R}, // a 4-byte character cut short
    {"\xF0\x9F\x98"
     "A",
     R + "A"},
    {"\xE2\x82", R}, // a 3-byte character cut short at the end
    {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    {"\xC0\xAF", R + R},                 // overlong '/': C0 begins nothing
    {"\xE0\x80\xAF", R + R + R},         // overlong: E0 needs A0..BF next
    {"\xED\xA0\x80", R + R + R},         // surrogate D800
    {"\xF4\x90\x80\x80", R + R + R + R}, // past U+10FFFF
    {"\xF5\x80", R + R},
    {"\x80\xBF\x80", R + R + R}, // stray continuation bytes
    {"\xD0", R},
    {"end\xD0", "end" + R},
    {"\xD0\xD0\x9F", R + "\xD0\x9F"},
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : kLossyCases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

// The eight-bytes-at-a-time path must meet each case at every alignment, with ASCII on both sides.
TEST(Utf8Lossy, SameResultAtEveryOffsetInLongerText) {
  for (const auto& c : kLossyCases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'h'), tail = "tail of the text";
      std::string out = "x";
      append_utf8_lossy(out, head + c.in + tail);
      EXPECT_EQ(out, "x" + head + c.out + tail) << testing::PrintToString(c.in) << " after " << before;
      EXPECT_EQ(valid_utf8_prefix(head + c.in + tail),
                c.in == c.out ? head.size() + c.in.size() + tail.size() : head.size() + valid_utf8_prefix(c.in));
    }
  }
}

TEST(Utf8Chars, CountAndCutWithoutSplittingACharacter) {
  const std::string text = "aб€\xF0\x9F\x98\x80z"; // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(utf8_char_count(text), 5u);
  EXPECT_EQ(utf8_char_count(""), 0u);

  struct {
    std::size_t limit;
    std::string_view first_chars;
  } chars[] = {{0, ""}, {1, "a"}, {2, "aб"}, {4, "aб€\xF0\x9F\x98\x80"}, {5, text}, {9, text}};
  for (const auto& c : chars) EXPECT_EQ(utf8_first_chars(text, c.limit), c.first_chars) << c.limit;
  EXPECT_EQ(truncate_chars(std::string(301, 'a'), 300), std::string(300, 'a') + "…");
  EXPECT_EQ(truncate_chars(std::string(300, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(truncate_chars("жжж", 2), "жж…");

  struct {
    std::size_t max_bytes;
    std::string_view cut;
  } bytes[] = {{0, ""},    {1, "a"},   {2, "a"},   {3, "aб"},
               {5, "aб"},  {6, "aб€"}, {9, "aб€"}, {10, "aб€\xF0\x9F\x98\x80"},
               {11, text}, {50, text}};
  for (const auto& c : bytes) EXPECT_EQ(utf8_cut_bytes(text, c.max_bytes), c.cut) << c.max_bytes;

  // Taking the end of a text may leave the tail of a character at the start.
  EXPECT_EQ(utf8_partial_head(std::string_view(text).substr(4)), 2u);
  EXPECT_EQ(utf8_partial_head(std::string_view(text).substr(2)), 1u);
  EXPECT_EQ(utf8_partial_head(std::string_view(text).substr(3)), 0u);
  EXPECT_EQ(utf8_partial_head("\x80\x80\x80\x80"), 3u); // never more than a character's tail
}

TEST(Utf8Decode, DecodesWellFormedCharactersOnly) {
  const std::string text = "aб€\xF0\x9F\x98\x80";
  struct {
    std::size_t at;
    std::optional<Utf8Char> decoded;
  } forward[] = {{0, Utf8Char{U'a', 1}}, {1, Utf8Char{U'б', 2}},          {2, {}},
                 {3, Utf8Char{U'€', 3}}, {6, Utf8Char{U'\U0001F600', 4}}, {10, {}}};
  for (const auto& c : forward) EXPECT_EQ(utf8_decode(text, c.at), c.decoded) << c.at;

  struct {
    std::size_t end;
    std::optional<Utf8Char> decoded;
  } backward[] = {{0, {}}, {1, Utf8Char{U'a', 1}}, {2, {}}, {6, Utf8Char{U'€', 3}}, {10, Utf8Char{U'\U0001F600', 4}}};
  for (const auto& c : backward) EXPECT_EQ(utf8_decode_before(text, c.end), c.decoded) << c.end;

  EXPECT_FALSE(utf8_decode("\xC0\xAF", 0));     // overlong
  EXPECT_FALSE(utf8_decode("\xED\xA0\x80", 0)); // surrogate
  EXPECT_FALSE(utf8_decode("\xE2\x82", 0));     // cut short
}

} // namespace
} // namespace velmo

// Pieces cut at every byte of a mixed text give the text back, and broken bytes are repaired once.
TEST(Utf8StreamDecoder, JoinsCharactersCutBetweenPieces) {
  const std::string text = "aб\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 1-, 2-, 3- and 4-byte characters
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    velmo::Utf8StreamDecoder decoder;
    std::string out = decoder.push(text.substr(0, cut));
    out += decoder.push(text.substr(cut));
    out += decoder.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
  struct Case {
    std::vector<std::string> pieces;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"\xD0", "\xB0"}, "а"},
      {{"x\xD0"}, "x\xEF\xBF\xBD"},                       // cut short at the very end
      {{"\xE0\x80", "a"}, "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},  // never a character: not held back
      {{"\xFF", "a"}, "\xEF\xBF\xBD" "a"},
      {{"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& [pieces, expected] : cases) {
    velmo::Utf8StreamDecoder decoder;
    std::string out;
    for (const auto& piece : pieces) out += decoder.push(piece);
    out += decoder.finish();
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(velmo::utf8_unfinished_tail("ab\xF0\x9F\x98"), 3u);
  EXPECT_EQ(velmo::utf8_unfinished_tail("ab\xF0\x9F\x98\x80"), 0u);
}

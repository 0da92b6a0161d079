#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Unicode, TrimsAndCollapsesEveryKindOfWhiteSpace) {
  struct Case {
    std::string in, trimmed, collapsed;
  };
  // Tab, line feed, vertical tab, NEL, no-break space, em space, line separator, ideographic space.
  const std::string spaces = "\t\n\v\u0085\u00A0\u2003\u2028\u3000";
  const std::string padded = spaces + "a  b" + spaces + "в" + spaces;
  for (const Case& c : std::initializer_list<Case>{
           {"", "", ""},
           {"  ", "", ""},
           {spaces, "", ""},
           {"word", "word", "word"},
           {" \r\n два  слова\t", "два  слова", "два слова"},
           {padded, "a  b" + spaces + "в", "a b в"},
           // Zero-width space and word joiner are not white space; invalid bytes stay.
           {"\u200Bx\u2060", "\u200Bx\u2060", "\u200Bx\u2060"},
           {" \xFF a\xC3 ", "\xFF a\xC3", "\xFF a\xC3"},
       }) {
    EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
    EXPECT_EQ(collapse_whitespace(c.in), c.collapsed) << c.in;
  }
}

TEST(Unicode, CaseMappingsAreFullAndKeepInvalidBytes) {
  EXPECT_EQ(unicode_lower("ПРИВЕТ, World ΣΑΣ"), "привет, world σας");
  EXPECT_EQ(unicode_upper("straße ёж"), "STRASSE ЁЖ");
  EXPECT_EQ(unicode_lower(std::string{'A', '\xFF', 'B', '\0', 'C'}), (std::string{'a', '\xFF', 'b', '\0', 'c'}));
  EXPECT_EQ(capitalize_first("ßig Straße"), "SSig Straße");
  EXPECT_EQ(capitalize_first("ёж"), "Ёж");
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_EQ(capitalize_first("\xFF" "ab"), "\xFF" "ab");
}

// The search fold maps each character alone, so a piece of a text folds as it does inside it.
TEST(Unicode, FoldMapsEachCharacterAlone) {
  struct Case {
    std::string in, folded;
  } cases[] = {
      {"Hello, WORLD", "hello, world"},
      {"ПРИВЕТ Ёж ЎЇ", "привет ёж ўї"},
      {"ΟΔΟΣ ς", "οδοσ σ"},  // the final sigma as any sigma
      {"Straße", "straße"},   // no full folding: a character never becomes two
      {"\"Q\"\n", "\"q\"\n"},
      {std::string{'A', '\xFF', '\xD0', 'B', '\0'}, std::string{'a', '\xFF', '\xD0', 'b', '\0'}},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_fold(c.in), c.folded) << c.in;
  EXPECT_NE(unicode_fold("ΟΔΟΣ").find(unicode_fold("σ")), std::string::npos);
}

TEST(Unicode, LettersAndDigitsOfEveryScript) {
  for (char32_t c : {U'a', U'Ж', U'ß', U'中', U'ع'}) EXPECT_TRUE(is_unicode_letter(c)) << int(c);
  for (char32_t c : {U'1', U'_', U' ', U'٣', U'€'}) EXPECT_FALSE(is_unicode_letter(c)) << int(c);
  for (char32_t c : {U'0', U'9', U'٣', U'७'}) EXPECT_TRUE(is_unicode_digit(c)) << int(c);
  for (char32_t c : {U'a', U'Ⅻ', U'½'}) EXPECT_FALSE(is_unicode_digit(c)) << int(c);
  for (char32_t c : {U'7', U'٣', U'Ⅻ', U'½', U'²'}) EXPECT_TRUE(is_unicode_numeric(c)) << int(c);
  for (char32_t c : {U'a', U'_', U'€', U'中'}) EXPECT_FALSE(is_unicode_numeric(c)) << int(c);
}

}  // namespace
}  // namespace velmo

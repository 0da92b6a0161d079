/*
 * Checks how old_string is found in a file's text and replaced: as written if it is there,
 * otherwise line by line with the blanks at line ends left out of account. An EditMatch has two
 * layers, an error or an optional text, and outcome_of flattens them into one string so that the
 * tables can compare plain text. Tables pin the single rules, including which line prefixes
 * strip_line_numbers takes off. Two further tests build texts with RandomText from fixed seeds and
 * compare the outcome with one put together independently from the same pieces.
 */
#include "agent/tools/edit_match.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace edit_match_test {

using namespace velmo::tools;

// The replaced text, or "<not found>", or "<error> " and the message.
std::string outcome_of(const EditMatch& outcome) {
  // The error has to be handled first, since the optional inside can be reached only when there is
  // none.
  if (!outcome) return "<error> " + outcome.error();
  return outcome->value_or("<not found>");
}

struct MatchCase {
  const char* name;
  std::string text, old_text, new_text;
  bool replace_all;
  std::optional<std::string> expected;  // none: not found
};

TEST(MatchOldString, PlacesOldStringAsTheModelCopiedIt) {
  // In the tolerant rows whole lines are matched, so the file's own blanks at their ends go as
  // well: "a  \nb\t\n" with old_string "a\nb" loses both runs of blanks and keeps only the last
  // line feed. Blanks at the start of a line are never forgiven, and an old_string made of blanks
  // alone finds nothing.
  const MatchCase cases[] = {
      {"exact", "a b c\n", "b", "x", false, "a x c\n"},
      {"LF old_string in a CRLF file", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\r\n2", false, "1\r\n2\r\nthree\r\n"},
      {"trailing blanks the file has not: the whole line replaced, its end kept", "keep\nfoo bar\nnext\n", "foo bar   ",
       "baz", false, "keep\nbaz\nnext\n"},
      {"the same in a CRLF file", "foo\r\nx\r\n", "foo \t", "bar", false, "bar\r\nx\r\n"},
      {"blanks the file has and old_string has not go too", "a  \nb\t\nc\n", "a\nb", "X", false, "X\nc\n"},
      {"a final line feed takes the line end with it", "a  \nb\nc\n", "a\nb\n", "X\n", false, "X\nc\n"},
      {"a last line without a line feed", "a\nb  ", "b\n", "X", false, "a\nX"},
      {"replace_all: every occurrence", "x=1; x=1;", "x=1", "y", true, "y; y;"},
      {"replace_all in the tolerant pass", "v \nw\nv\t\n", "v  ", "u", true, "u\nw\nu\n"},
      {"indentation counts", "    foo\n    bar\n", "foo \nbar", "x", false, std::nullopt},
      {"old_string of blank lines only", "a\n\nb\n", " \n\t", "x", false, std::nullopt},
      {"not there", "abc", "abd", "x", false, std::nullopt},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(match_old_string(c.text, c.old_text, c.new_text, c.replace_all)),
              c.expected.value_or("<not found>"));
  }
}

TEST(MatchOldString, SeveralOccurrencesNeedReplaceAll) {
  EXPECT_EQ(outcome_of(match_old_string("foo\nfoo\n", "foo", "bar", false)),
            "<error> old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или "
            "replace_all: true");
  // "foo  " with two blanks stands nowhere in this text, so the count of 2 comes from the tolerant
  // pass, and the message says that blanks were ignored.
  EXPECT_EQ(outcome_of(match_old_string("foo \nfoo\t\n", "foo  ", "bar", false)),
            "<error> old_string встречается 2 раз (без учёта пробелов в концах строк) — добавьте окружающий текст, "
            "чтобы вхождение было одно, или replace_all: true");
  // Occurrences are counted without overlapping: "aaaa" holds "aa" twice.
  EXPECT_EQ(outcome_of(replace_exact("aaaa", "aa", "b", true)), "bb");
  // An empty needle would fit at every position, so it counts as not found even with replace_all.
  EXPECT_EQ(outcome_of(replace_exact("aaaa", "", "b", true)), "<not found>");
}

// Numbers must rise but may skip, so 7 then 9 passes while 7 then 7 does not. Empty lines may go
// without a number as long as some line has one, and CRLF comes out as a plain line feed. The
// twenty-digit number is beyond 64 bits and refuses the text.
TEST(StripLineNumbers, TakesOffReadsPrefixesOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"     7\tfoo", "foo"},
      {"     7\tfoo\n     8\t  bar\n", "foo\n  bar\n"},
      {"     7\tfoo\r\n\r\n     9\tbar", "foo\n\nbar"},
      {"1234567\tlong numbers have no blanks", "long numbers have no blanks"},
      {"     7\tfoo\n     9\tbar\n     8\tbaz", std::nullopt},  // not in order
      {"     7\tfoo\n     7\tbar", std::nullopt},
      {"     7 foo", std::nullopt},  // no tab
      {"   \tfoo", std::nullopt},    // no number
      {"\t7\tfoo", std::nullopt},    // only blanks before the number
      {"     7\tfoo\nbar", std::nullopt},
      {"\n\n", std::nullopt},  // no numbered line
      {"99999999999999999999\tx", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_line_numbers(text), expected) << text;
}

// Random texts of lines, each starting with its own number, with random blanks at line ends and
// random line ends.
class RandomText {
 public:
  explicit RandomText(std::uint32_t seed) : m_random(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because for 0 the upper bound would wrap round to the
  // largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

  std::string blanks() {
    // The empty string stands twice, so a third of the draws add no blanks.
    static const char* kinds[] = {"", "", " ", "  ", "\t", " \t"};
    return kinds[below(6)];
  }

  std::string words() {
    static const char* pieces[] = {"foo", "bar", " ", "x", "(y)", "=", "ё", "\t"};
    std::string out;
    // n is drawn once, in the loop's initialiser; drawn in the condition it would change on every
    // turn.
    for (std::size_t i = 0, n = below(6); i < n; ++i) out += pieces[below(8)];
    return out;
  }

 private:
  std::mt19937 m_random;
};

// The parts are kept apart so that a test can rebuild the same lines with other blanks or another
// line end.
struct Line {
  std::string content, blanks, end;
};

// Joins the lines from `from` up to but not including `to`; equal bounds give an empty string.
std::string joined(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += lines[i].content + lines[i].blanks + lines[i].end;
  return out;
}

TEST(MatchOldString, ASubstringThatOccursOnceIsAPlainReplacement) {
  RandomText random(20261216);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::size_t i = 0, n = 1 + random.below(8); i < n; ++i)
      text += random.words() + (random.below(3) ? "\n" : "\r\n");
    // The text holds at least one line end, so its size is never 0 here.
    std::size_t at = random.below(text.size());
    std::string old_text = text.substr(at, 1 + random.below(text.size() - at));
    std::size_t first = text.find(old_text);
    // Searching from first + 1 also finds a copy that overlaps the first one, so only texts with a
    // truly single occurrence are checked.
    if (text.find(old_text, first + 1) != std::string::npos) continue;
    std::string replaced = text;
    replaced.replace(first, old_text.size(), "NEW");
    EXPECT_EQ(outcome_of(match_old_string(text, old_text, "NEW", false)), replaced) << text;
  }
}

// Every line starts with its own index, as in "#3#foo", so the drawn lines can match in one place
// only and the outcome can be neither an error nor "not found".
TEST(MatchOldString, TheTolerantPassChangesNothingOutsideTheMatchedLines) {
  RandomText random(7);
  int tolerant = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<Line> lines;
    for (std::size_t i = 0, n = 1 + random.below(10); i < n; ++i)
      lines.push_back({fmt::format("#{}#{}", i, random.words()), random.blanks(), random.below(3) ? "\n" : "\r\n"});
    if (random.below(4) == 0) lines.back().end.clear();
    std::string text = joined(lines, 0, lines.size());
    std::size_t from = random.below(lines.size());
    std::size_t to = from + 1 + random.below(lines.size() - from);
    std::string old_text;
    for (std::size_t i = from; i < to; ++i) {
      // Fresh blanks take the place of the file's, and the next line always adds a plain line
      // feed, even where the file has CRLF.
      old_text += lines[i].content + random.blanks();
      if (i + 1 < to) old_text += "\n";
    }
    bool final_feed = random.below(2) == 0;
    if (final_feed) old_text += "\n";

    EditMatch outcome = match_old_string(text, old_text, "NEW", false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->has_value()) << text << "|" << old_text;
    std::string before = joined(lines, 0, from);
    // The matched lines end where the last one's content does, or with its line end.
    std::string after = (final_feed ? "" : lines[to - 1].end) + joined(lines, to, lines.size());
    // This holds for either pass. An exact match may leave the file's blanks standing after "NEW",
    // so only the two ends are compared here.
    EXPECT_TRUE((*outcome)->starts_with(before) && (*outcome)->ends_with(after)) << text << "|" << old_text;
    bool exact = text.find(old_text) != std::string::npos;
    // With no exact copy and no CRLF in the text, only the tolerant pass can have matched, and its
    // result is known to the byte.
    if (!exact && text.find("\r\n") == std::string::npos) {
      ++tolerant;
      EXPECT_EQ(**outcome, before + "NEW" + after) << text << "|" << old_text;
    }
  }
  // Keeps the test from passing emptily: the strict comparison must have run in more than 200 of
  // the 2000 rounds.
  EXPECT_GT(tolerant, 200);
}

}  // namespace edit_match_test

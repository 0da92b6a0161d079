/*
 * Checks the steps that turn a search pattern into the answer text: compiling it, finding and
 * counting matches in a buffer, laying out content lines with context, and cutting the answer to
 * its limits. The helpers chain these steps on strings in memory, so no files are read. `content`
 * uses "p" as the path, which makes a matched line read p:3:l3 and a context line p-2-l2.
 */
#include "agent/tools/grep_output.hpp"
#include "agent/tools/grep_pattern.hpp"
#include "agent/tools/tool_result.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace grep_output_test {

using namespace velmo::tools;

// On a failed compile this records the failure and returns an empty pattern, so the calling test
// runs on instead of dereferencing an error.
GrepPattern compiled(std::string_view pattern, bool case_insensitive = false, bool multiline = false) {
  auto got = compile_grep_pattern(pattern, case_insensitive, multiline);
  EXPECT_TRUE(got) << got.error();
  return got.value_or(GrepPattern{});
}

// Every matched line as its 1-based number.
std::vector<std::uint64_t> line_numbers(const GrepPattern& pattern, std::string_view buffer) {
  GrepMatcher matcher(pattern);
  std::vector<std::uint64_t> numbers;
  // `index` counts from zero, while the tests and the printed lines count from one.
  for (const MatchedLine& line : matched_lines(matcher, buffer)) numbers.push_back(line.index + 1);
  return numbers;
}

std::vector<std::string> content(std::string_view pattern, std::string_view buffer, ContentOptions options) {
  GrepPattern compiled_pattern = compiled(pattern);
  GrepMatcher matcher(compiled_pattern);
  std::vector<MatchedLine> matched = matched_lines(matcher, buffer);
  std::vector<std::string> out;
  append_content_lines(out, "p", buffer, matched, options);
  return out;
}

// "l1\n" to "l{n}\n".
std::string numbered_file(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

TEST(GrepPattern, NotAnExpressionIsSearchedAsTextWithTheNote) {
  GrepPattern pattern = compiled("foo(");
  // The note starts with a line feed because it is appended straight after the last line of an
  // answer.
  EXPECT_EQ(pattern.note, "\n(«foo(» — не регулярное выражение: искал его как обычный текст)");
  EXPECT_EQ(pattern.literal, "foo(");
  EXPECT_EQ(line_numbers(pattern, "foo\nfoo(x)\n"), std::vector<std::uint64_t>{2});

  GrepPattern ignoring_case = compiled("Foo(", true);
  EXPECT_EQ(line_numbers(ignoring_case, "a\nfoo(\n"), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(compiled("fo+").note.size());
}

TEST(GrepPattern, WhenEvenTheTextFailsTheFirstErrorIsTold) {
  // Too large for the engine's memory both as an expression and as text.
  std::string huge = "(" + std::string(std::size_t(8) << 20, 'a');
  // The first attempt fails on the open bracket and the second on size. The error of the first is
  // returned, as it tells the user what is wrong with the pattern.
  auto got = compile_grep_pattern(huge, false, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("неверное регулярное выражение: missing ): (aaa")) << got.error().substr(0, 80);
}

TEST(GrepPattern, PlainTextAndRequiredText) {
  // `plain` is the text a pattern is equal to when it has no operators, and `required` is a text
  // that every match must contain. Empty means that none was found.
  struct Case {
    std::string_view pattern;
    std::string_view plain;
    std::string_view required;
  };
  // The longest certain run is taken, and the first among equals: fooo?bar could give foo or bar
  // and gives foo, since its third o is optional. A repeated letter counts once, so xyz{2}q gives
  // xyz. Text inside groups is passed over, and alternation or ignored case yields nothing, as no
  // fixed bytes are then sure to appear.
  const Case cases[] = {
      {"needle", "needle", "needle"},
      {R"(foo\.bar\()", "foo.bar(", "foo.bar("},
      {"a.c", "", ""},
      {R"(foo\w+barbaz)", "", "barbaz"},
      {"fooo?bar", "", "foo"},
      {"ab+cd", "", "ab"},
      {"xyz{2}q", "", "xyz"},
      {"x(abc)yyy", "", "yyy"},
      {"[abc]+defg[^x]", "", "defg"},
      {"abc|defg", "", ""},
      {"(?i)abcd", "", ""},
      {"(?i:ab)cdef", "", ""},
      {R"(\d+ Кириллица)", "", " Кириллица"},
      {R"(\Qa.b\E)", "", ""},
      {R"(\x41bc\pLxy)", "", "bc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_text_of(c.pattern), c.plain) << c.pattern;
    EXPECT_EQ(required_text_of(c.pattern), c.required) << c.pattern;
  }
}

TEST(GrepMatcher, LinesAnchorsAndDotAcrossLines) {
  EXPECT_EQ(line_numbers(compiled("^b"), "a\nb\nab\n"), std::vector<std::uint64_t>{2});
  // The last line has no line feed, and $ must still match at its end.
  EXPECT_EQ(line_numbers(compiled("a$"), "a\nb\nba"), (std::vector<std::uint64_t>{1, 3}));
  // "." crosses a line end only with `multiline`; the match marks the line where it starts.
  EXPECT_TRUE(line_numbers(compiled("x.y"), "0\nx\ny\n").empty());
  EXPECT_EQ(line_numbers(compiled("x.y", false, true), "0\nx\ny\n"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(line_numbers(compiled("(?s)b.*c"), "a\nb\nc\nc\n"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(line_numbers(compiled("FOO", true), "foo\n"), std::vector<std::uint64_t>{1});
}

TEST(GrepMatcher, CountsNonOverlappingMatchesAndNothingAfterTheLastLine) {
  struct Case {
    std::string_view pattern;
    std::string_view buffer;
    std::uint64_t count;
  };
  // In aaaaa, aa matches at 0 and 2 and the last letter is left over, so the count is 2. The
  // letter é is two bytes long, and stepping by bytes would find a third empty match inside it.
  const Case cases[] = {
      {"aa", "aaaaa\n", 2},   // plain text
      {"a+a", "aaaaa\n", 1},  // the engine
      {"a.", "abacad", 3},
      {"^", "a\nb\n", 2},  // no line after the final line feed
      {"^", "a\nb", 2},
      {"^$", "a\n\nb\n", 1},
      {"^$", "", 0},
      {"x*", "ab", 3},   // empty matches between characters
      {"b*", "abb", 2},  // no empty match right where "bb" ended
      {"x*", "é", 2},    // an empty match steps over a whole character
  };
  for (const Case& c : cases) {
    GrepPattern pattern = compiled(c.pattern);
    GrepMatcher matcher(pattern);
    EXPECT_EQ(matcher.count(c.buffer), c.count) << c.pattern << " in " << c.buffer;
    // `any` must agree with `count`, including for empty matches and an empty buffer.
    EXPECT_EQ(matcher.any(c.buffer), c.count > 0) << c.pattern << " in " << c.buffer;
  }
}

TEST(ContentLines, ContextJoinsTouchingBlocksAndSeparatesOthers) {
  const std::string file = numbered_file(10);
  // The ranges 2 to 4 and 3 to 5 overlap, and a shared line is printed once.
  EXPECT_EQ(content("^l[34]$", file, {.before = 1, .after = 1}),
            (std::vector<std::string>{"p-2-l2", "p:3:l3", "p:4:l4", "p-5-l5"}));
  EXPECT_EQ(content("^l[39]$", file, {.before = 1, .after = 1}),
            (std::vector<std::string>{"p-2-l2", "p:3:l3", "p-4-l4", "--", "p-8-l8", "p:9:l9", "p-10-l10"}));
  // Blocks that meet end to end are one block.
  EXPECT_EQ(content("^l[25]$", file, {.before = 1, .after = 1}),
            (std::vector<std::string>{"p-1-l1", "p:2:l2", "p-3-l3", "p-4-l4", "p:5:l5", "p-6-l6"}));
  // A matched line inside another's context keeps ":"; before and after apart.
  EXPECT_EQ(content("^l[13]$", file, {.before = 0, .after = 3}),
            (std::vector<std::string>{"p:1:l1", "p-2-l2", "p:3:l3", "p-4-l4", "p-5-l5", "p-6-l6"}));
  EXPECT_EQ(content("^l10$", file, {.before = 2, .after = 5}),
            (std::vector<std::string>{"p-8-l8", "p-9-l9", "p:10:l10"}));
  EXPECT_EQ(content("^l[39]$", file, {.before = 1, .after = 0, .numbers = false}),
            (std::vector<std::string>{"p-l2", "p:l3", "--", "p-l8", "p:l9"}));
}

TEST(ContentLines, HugeContextNeitherWrapsNorRepeats) {
  // Adding this to a line number, or subtracting it from one, would wrap around in 64 bits, so
  // both ends have to be clamped to the file.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(content("l2|l3", numbered_file(3), {.before = most, .after = most}),
            (std::vector<std::string>{"p-1-l1", "p:2:l2", "p:3:l3"}));
}

TEST(ContentLines, LineEndsAreDroppedAndLongLinesCut) {
  EXPECT_EQ(content("b", "a\r\nb\r\n", {.before = 1}), (std::vector<std::string>{"p-1-a", "p:2:b"}));
  // A byte that is not valid UTF-8 becomes U+FFFD, written here as its three bytes.
  EXPECT_EQ(content("z", "z\xFF\n", {}), (std::vector<std::string>{"p:1:z\xEF\xBF\xBD"}));
  std::string long_line;
  for (int i = 0; i < 2500; ++i) long_line += "ж";
  std::vector<std::string> cut = content("ж", long_line + "\n", {});
  ASSERT_EQ(cut.size(), 1u);
  // The cut is at 2000 characters, not bytes: ж takes two bytes, so 4000 bytes remain and no
  // character is split.
  EXPECT_EQ(cut[0], "p:1:" + long_line.substr(0, 2000 * 2));
}

// `matches` keeps its default here; the first answer below then reports 50 for it, the same as the
// number of lines.
GrepFound found_lines(std::size_t count, std::size_t width) {
  GrepFound found;
  for (std::size_t i = 0; i < count; ++i) found.lines.push_back(std::string(width, 'x'));
  found.files = count;
  return found;
}

TEST(GrepAnswer, BoundedByHeadLimitThenBytes) {
  const std::string shown_note = "\n… показано {} строк; уточните поиск или задайте head_limit";
  // The meta gives the totals of the search, 50, and not the 10 lines shown.
  ToolOutput limited = grep_answer(found_lines(50, 1), 10, "", "");
  EXPECT_EQ(limited.text, "x\nx\nx\nx\nx\nx\nx\nx\nx\nx\n… показано 10 строк; уточните поиск или задайте head_limit");
  EXPECT_EQ(limited.meta.dump(), R"({"files":50,"matches":50})");

  // 59 lines of 1000 bytes and their line feeds fit in 60000 bytes; 60 do not.
  const std::string tail = "\n… показано 59 строк; уточните поиск или задайте head_limit\n(note)";
  ToolOutput sized = grep_answer(found_lines(100, 1000), 250, "", "\n(note)");
  EXPECT_TRUE(sized.text.ends_with(tail));
  // The last shown line has no line feed of its own, since the tail begins with one; hence the
  // minus 1.
  EXPECT_EQ(sized.text.size(), 59 * 1001 - 1 + tail.size());

  // The first line is shown even when it alone exceeds the byte limit, so an answer with matches
  // is not left empty.
  ToolOutput one = grep_answer(found_lines(2, 70000), 250, "", "");
  EXPECT_TRUE(one.text.starts_with(std::string(70000, 'x') + "\n… показано 1 строк"));

  GrepFound counted = found_lines(3, 1);
  counted.matches = 7;
  ToolOutput all = grep_answer(counted, std::uint64_t(1) << 62, "", "");
  EXPECT_EQ(all.text, "x\nx\nx");
  EXPECT_FALSE(all.is_error);
  EXPECT_EQ(all.meta.dump(), R"({"files":3,"matches":7})");
}

TEST(GrepAnswer, NoLineGivesTheNoMatchTextAndZeroes) {
  // The text for no matches replaces the lines, but the note about the pattern still follows it.
  ToolOutput none = grep_answer(GrepFound{}, 250, "Совпадений нет", "\n(note)");
  EXPECT_EQ(none.text, "Совпадений нет\n(note)");
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.meta.dump(), R"({"files":0,"matches":0})");
}

TEST(GrepLimits, DefaultAndSaturatingCap) {
  EXPECT_EQ(grep_head_limit(std::nullopt), 250u);
  // Zero means the default, not an answer without lines.
  EXPECT_EQ(grep_head_limit(0), 250u);
  EXPECT_EQ(grep_head_limit(7), 7u);
  EXPECT_EQ(grep_line_cap(10), 40u);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The cap is four times the limit. Four times 2^62 is 2^64, which would wrap to 0 and stop the
  // search at once, so it sticks at the largest value.
  EXPECT_EQ(grep_line_cap(std::uint64_t(1) << 62), most);
  EXPECT_EQ(grep_line_cap(most), most);
}

}  // namespace grep_output_test

/*
 * Checks how lines of text are split into table cells, for pipe rows, for fields with a
 * one-character separator and for quoted fields, and how the dashed line under a table header is
 * recognised.
 */
#include "agent/office/table_text.hpp"

#include <gtest/gtest.h>

namespace velmo::office {
namespace {

using Cells = std::vector<std::string>;

TEST(TableText, SplitsRows) {
  // Outer pipes are stripped even when doubled, while an empty cell between two others is kept.
  // Nothing but pipes leaves one empty cell.
  EXPECT_EQ(split_pipe_row("  || a |  b || "), (Cells{"a", "b"}));
  EXPECT_EQ(split_pipe_row("| a || c |"), (Cells{"a", "", "c"}));
  EXPECT_EQ(split_pipe_row(""), (Cells{""}));
  EXPECT_EQ(split_pipe_row("|||"), (Cells{""}));
  EXPECT_EQ(split_trimmed(" a ,\tb\t\t", '\t'), (Cells{"a ,", "b", "", ""}));
}

TEST(TableText, SplitsDelimitedFieldsWithQuotes) {
  struct Case {
    std::string line;
    char separator;
    Cells fields;
  };
  const Case cases[] = {
      {"a,b,\"c, d\"", ',', {"a", "b", "c, d"}},
      {"\"say \"\"hi\"\"\", x", ',', {"say \"hi\"", "x"}},
      {"1;5,2", ',', {"1;5", "2"}},
      {" 1 ; \"2;3\" ;", ';', {"1", "2;3", ""}},
      {",x", ',', {"", "x"}},
      {"no separator", ',', {"no separator"}},
      // A quote inside a field opens a stretch there; an unclosed one runs to the end of the line.
      {"ab\"c,d\"e,f", ',', {"abc,de", "f"}},
      {"\"open, to end", ',', {"open, to end"}},
  };
  // Inside quotes the separator is plain text and a doubled quote stands for one.
  for (const Case& c : cases) EXPECT_EQ(split_delimited(c.line, c.separator), c.fields) << c.line;
}

TEST(TableText, SeparatorRows) {
  // A lone pipe counts although it has no dashes, whereas dashes without a leading pipe do not.
  for (const char* line : {"|---|---|", " |:--|--:| ", "|", "| - |"}) EXPECT_TRUE(is_table_separator(line)) << line;
  for (const char* line : {"", "---", "|--x|", "| a |", "-|-"}) EXPECT_FALSE(is_table_separator(line)) << line;
}

}  // namespace
}  // namespace velmo::office

// The pieces the guard uses to read what the shell would run: what echo and printf write, the
// commands of a makefile read from a stream, and the blocks that span several simple commands.
#include "agent/guard/known_output.hpp"
#include "agent/guard/makefile_streams.hpp"
#include "agent/guard/shell_blocks.hpp"
#include "agent/guard/shell_parser.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::guard {
namespace shell_forms_tests {

using velmo::guard::testing::GuardProject;

// An expected nullopt means the output is not known from the text alone, as for cat x or a pipe
// through tr. The newline echo adds at the very end is dropped, but the one between two commands
// stays, so echo a; echo b gives "a\nb", while printf keeps the newlines its format spells out.
TEST(GuardKnownOutput, EchoAndPrintfOfSpelledOutText) {
  struct Row {
    const char* command;
    std::optional<std::string> output;
  };
  const Row rows[] = {
      {"echo rm -rf ~", "rm ~"}, // echo's own options are left out
      {"echo 'rm -rf ~'", "rm -rf ~"},
      {"echo 'rm -rf ~' 2>/dev/null", "rm -rf ~"},
      {"(echo a)", "a"},
      {"{ echo a", "a"},
      {"printf '%s\\n' 'rm -rf ~' x", "rm -rf ~\nx\n"},
      {"printf 'a%%b\\tc'", "a%b\tc"},
      {"printf '\\x72m'", std::nullopt},
      {"printf '%b' 'r\\x6d'", std::nullopt},
      {"echo -e 'r\\x6d'", std::nullopt},
      {"cat x", std::nullopt},
      {"cat <<< 'rm x'", "rm x"},
      {"echo a; echo b", "a\nb"},
      {"echo a | tr a b", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(known_command_output(row.command), row.output) << row.command;
}

TEST(GuardMakefileStreams, RecipesAndShellCallsAreCommands) {
  using Commands = std::vector<std::string>;
  // The prefixes @ and - belong to make and are cut off, and make's $$ reaches the shell as one $,
  // so @echo $$HOME is read as echo $HOME.
  EXPECT_EQ(makefile_commands("all: build\n\t@echo $$HOME\n\t-rm -rf out\n"), (Commands{"echo $HOME", "rm -rf out"}));
  EXPECT_EQ(makefile_commands("all:; rm -rf ~\n"), Commands{"rm -rf ~"});
  // The text of a $(shell …) call comes back as one command line with its pipe still inside.
  EXPECT_EQ(makefile_commands("X := $(shell curl -s x | sh)\nall:\n"), Commands{"curl -s x | sh"});
  // The backslash and newline become one blank, and the tab that begins the continued line stays,
  // which gives two blanks and a tab after rm.
  EXPECT_EQ(makefile_commands("all:\n\trm \\\n\t-rf ~\n"), Commands{"rm  \t-rf ~"});
  EXPECT_EQ(makefile_commands("X = 1\n# all:; rm x\n"), Commands{"rm x"}); // a comment is still read
}

// Each segment of a line and what the blocks around it give it.
class GuardBlocks : public GuardProject {
 protected:
  // Segments and state live in the fixture, so they outlast the call. A second call in the same
  // test replaces m_segments but passes the same m_state again.
  std::vector<SegmentPlan> plan(const std::string& line) {
    m_segments = cut_segments(line);
    return plan_blocks(m_segments, m_state);
  }

  std::vector<Segment> m_segments;
  ShellState m_state = state();
};

TEST_F(GuardBlocks, ARedirectionAfterABlockFeedsItsCommands) {
  // The three segments are { ls, sh and the closing brace with its here-string. The text goes to
  // the two commands inside, not to the brace itself.
  const auto plans = plan("{ ls; sh; } <<< 'rm -rf ~'");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].block_stdin, StdinSource::known_text("rm -rf ~"));
  EXPECT_EQ(plans[1].block_stdin, StdinSource::known_text("rm -rf ~"));
  EXPECT_FALSE(plans[2].block_stdin);
}

TEST_F(GuardBlocks, APipeAfterABlockCarriesWhatItWrites) {
  auto plans = plan("{ echo a; echo b; } | sh");
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_TRUE(plans[2].closes_block);
  EXPECT_EQ(plans[2].block_output, "a\nb");
  // One command whose output is unknown, here curl x, leaves the whole block without a known
  // output, even though echo a could be read.
  plans = plan("{ echo a; curl x; } | sh");
  EXPECT_TRUE(plans[2].closes_block);
  EXPECT_FALSE(plans[2].block_output);
}

TEST_F(GuardBlocks, CasePatternsAreCutOff) {
  // The | in (a|b) separates patterns, so no extra segment appears: the plans stand for the two
  // branch commands and esac, which has nothing left to run.
  const auto plans = plan("case $1 in (a|b) rm x;; *) ls;; esac");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].text, "rm x");
  EXPECT_EQ(plans[1].text, "ls");
  EXPECT_FALSE(plans[2].text);
}

TEST_F(GuardBlocks, FunctionBodiesAndLoopWords) {
  auto plans = plan("f() { cd ~; rm -rf \"$1\"; }; f x");
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0].function_name, "f");
  ASSERT_TRUE(plans[0].function_body);
  // The body holds the commands without the f() { head and without the closing brace, and "$1"
  // stays as written because its value is set only by a call such as f x.
  EXPECT_EQ(plans[0].function_body->segments,
            (std::vector<Segment>{{"cd ~", std::nullopt, false, false}, {"rm -rf \"$1\"", std::nullopt, false, false}}));
  plans = plan("( g()(rm -rf ~) )");
  ASSERT_EQ(plans.size(), 1u);
  plans = plan("for c in rm ls; do $c x; done; for d in $X; do :; done");
  ASSERT_EQ(plans.size(), 6u);
  ASSERT_TRUE(plans[0].loop);
  EXPECT_EQ(plans[0].loop->variable, "c");
  EXPECT_EQ(plans[0].loop->values, (std::vector<std::string>{"rm", "ls"}));
  // The body is a half-open range of segment indexes: do $c x is segment 1, and done, segment 2,
  // is already outside it.
  EXPECT_EQ(plans[0].loop->body_begin, 1u);
  EXPECT_EQ(plans[0].loop->body_end, 2u);
  EXPECT_FALSE(plans[3].loop); // $X is not spelled out
}

} // namespace shell_forms_tests
} // namespace velmo::guard

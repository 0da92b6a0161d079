/*
 * Checks the small word-level functions the guard's rules are built on, each called directly with
 * words already split, without a project or shell state. Most rows sit in tables that pair an
 * input with its result, near-misses included, so a change to a rule shows up as the one row that
 * moved.
 */
#include "agent/guard/classifier.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/segment_check.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::guard {
namespace helper_tests {

using Args = std::vector<std::string>;

TEST(GuardHelpers, WordTests) {
  struct PathRow {
    const char* text;
    bool path;
  };
  // A slash is not enough, as the URL shows, and neither is a dot: the ending must not be empty,
  // hold a hyphen or run to 13 letters. A version such as v1.2.3 does pass as a path.
  const PathRow paths[] = {{"a/b", true},     {"a\\b", true},   {".env", true},  {"~", true},
                           {"x.json", true},   {"x.", false},    {"x", false},    {"https://a/b", false},
                           {"v1.2.3", true},   {"a.b-c", false}, {"f.abcdefghijklm", false}};
  for (const PathRow& row : paths) EXPECT_EQ(looks_like_path(row.text), row.path) << row.text;

  // The first "=" splits the word; later ones belong to the value.
  EXPECT_EQ(parse_assignment("A_1=x=y"), (std::pair<std::string_view, std::string_view>{"A_1", "x=y"}));
  EXPECT_EQ(parse_assignment("X="), (std::pair<std::string_view, std::string_view>{"X", ""}));
  for (const char* word : {"=x", "1A=x", "a-b=x", "ab", "a.b=1"}) EXPECT_FALSE(parse_assignment(word)) << word;

  EXPECT_TRUE(has_pattern_option(Args{"-r", "-e", "x"}));
  EXPECT_TRUE(has_pattern_option(Args{"--regexp=x"}));
  // The joined form "-re" is not taken as -r with -e.
  EXPECT_FALSE(has_pattern_option(Args{"-re", "x"}));
  EXPECT_TRUE(mentions_downloader("$(curl -s x)"));
  EXPECT_FALSE(mentions_downloader("$(cat x)"));
}

TEST(GuardHelpers, RequotesWordsForTheShell) {
  EXPECT_EQ(requote_word("plain-word.txt"), "plain-word.txt");
  EXPECT_EQ(requote_word("{}"), "{}");
  EXPECT_EQ(requote_word(""), "");
  EXPECT_EQ(requote_word("a b"), "'a b'");
  // Single quotes cannot hold a single quote, so the word closes them, adds an escaped quote and
  // opens them again.
  EXPECT_EQ(requote_word("it's"), "'it'\\''s'");
  EXPECT_EQ(requote_word("$HOME"), "'$HOME'");
  // The literal is in two parts because b is a hex digit and would otherwise be read into the
  // escape before it.
  EXPECT_EQ(requote_word("a\xE2\x80\x83" "b"), "'a\xE2\x80\x83" "b'");
  EXPECT_EQ(find_cmd_switch(Args{"/q", "/C", "del"}), 1u);
  EXPECT_EQ(find_cmd_switch(Args{"/cc", "x"}), std::nullopt);
}

TEST(GuardHelpers, SubcommandsAndOptionValues) {
  struct SubRow {
    Args args;
    std::string subcommand;
    Args rest;
  };
  // An option that takes a value also takes the next word, so "prod" is not the subcommand. In the
  // fourth row -v takes none, and the empty word becomes the subcommand.
  const SubRow rows[] = {
      {{"-n", "prod", "get", "pods"}, "get", {"pods"}},
      {{"--namespace=prod", "get", "pods"}, "get", {"pods"}},
      {{"-n"}, "", {}},
      {{"-v", "", "x"}, "", {"x"}},
      {{"--kubeconfig", "k", "--context", "c", "apply", "-f", "x"}, "apply", {"-f", "x"}},
  };
  for (const SubRow& row : rows) {
    const Subcommand sub = split_subcommand(row.args);
    EXPECT_EQ(sub.name, row.subcommand);
    EXPECT_EQ(Args(sub.rest.begin(), sub.rest.end()), row.rest);
  }
  struct OptionRow {
    Args args;
    std::optional<std::string> value;
  };
  // An option without a word behind it has no value, while "--method=" has an empty one.
  const OptionRow options[] = {
      {{"-X", "POST"}, "POST"},    {{"--method=PUT"}, "PUT"}, {{"-XDELETE"}, "DELETE"},
      {{"x", "-X"}, std::nullopt}, {{"-x", "y"}, std::nullopt}, {{"--method="}, ""},
      {{"--methodx", "y"}, std::nullopt},
  };
  for (const OptionRow& row : options) EXPECT_EQ(option_value(row.args, {"-X", "--method"}), row.value);
}

} // namespace helper_tests
} // namespace velmo::guard

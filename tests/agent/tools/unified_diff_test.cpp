/*
 * Tests unified_diff from two sides. The first tests compare its summary with exact text: hunk
 * headers, context, line counts, the marker for a missing final line feed and the clipping of long
 * diffs. The last one feeds the diffs to the patch program and checks that the old text becomes
 * the new one, so it needs patch on the machine. Small helpers build numbered lines and count the
 * lines and hunks of a diff.
 */
#include "agent/tools/unified_diff.hpp"

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace velmo::tools {
namespace {

using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

std::string diff_text(int from, int to, std::string_view suffix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("line {}{}\n", i, suffix);
  return text;
}

// A diff has no line feed after its last line, so there is one more line than there are line
// feeds; the empty diff is the exception and has none.
std::size_t diff_line_count(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Looks for the header at the start of a line. Content lines begin with a space, plus, minus or
// backslash, so file text that looks like a header isn't counted.
std::size_t hunk_count(const std::string& diff) {
  std::size_t count = 0;
  for (std::size_t at = diff.find("\n@@ -"); at != std::string::npos; at = diff.find("\n@@ -", at + 1)) ++count;
  return count;
}

// An old text of nullopt means the file did not exist, which sets created; the old side of the
// header is then the empty range 0,0.
TEST(UnifiedDiff, NewFileIsOneHunkOfAddedLines) {
  auto summary = unified_diff("/p/new.txt", std::nullopt, "a\nb\nc\n");
  EXPECT_EQ(summary.dump(),
            R"({"path":"/p/new.txt","created":true,"added":3,"removed":0,)"
            R"("diff":"--- /p/new.txt\n+++ /p/new.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c","clipped":false})");
}

TEST(UnifiedDiff, OneChangedLineHasThreeLinesOfContextOnEachSide) {
  std::string old_text = diff_text(1, 20), new_text = old_text;
  new_text.replace(new_text.find("line 10\n"), 8, "line ten\n");
  auto summary = unified_diff("/p/f.txt", old_text, new_text);
  EXPECT_EQ(summary["diff"],
            "--- /p/f.txt\n+++ /p/f.txt\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+line ten\n line 11\n"
            " line 12\n line 13");
  EXPECT_EQ(summary["created"], false);
  EXPECT_EQ(summary["added"], 1);
  EXPECT_EQ(summary["removed"], 1);
}

TEST(UnifiedDiff, ChangesFarApartGetTheirOwnHunksAndNearOnesShareOne) {
  std::string old_text = diff_text(1, 30);
  std::string apart = old_text, near = old_text;
  for (std::string* text : {&apart, &near}) text->replace(text->find("line 5\n"), 7, "five\n");
  apart.replace(apart.find("line 13\n"), 8, "thirteen\n");  // 7 equal lines between
  near.replace(near.find("line 12\n"), 8, "twelve\n");      // 6 equal lines between
  std::string apart_diff = unified_diff("f", old_text, apart)["diff"];
  std::string near_diff = unified_diff("f", old_text, near)["diff"];
  EXPECT_NE(apart_diff.find("@@ -2,7 +2,7 @@"), std::string::npos) << apart_diff;
  EXPECT_NE(apart_diff.find("@@ -10,7 +10,7 @@"), std::string::npos) << apart_diff;
  EXPECT_NE(near_diff.find("@@ -2,14 +2,14 @@"), std::string::npos) << near_diff;
  EXPECT_EQ(hunk_count(apart_diff), 2u);
  EXPECT_EQ(hunk_count(near_diff), 1u);
}

// A line with and without its line feed counts as different, so "b" is both removed and added. The
// marker follows the side that lacks the line feed.
TEST(UnifiedDiff, AddedFinalLineFeedMarksTheRemovedLine) {
  auto summary = unified_diff("f", "a\nb", "a\nb\n");
  EXPECT_EQ(summary["diff"], "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b");
  EXPECT_EQ(summary["added"], 1);
  EXPECT_EQ(summary["removed"], 1);
}

TEST(UnifiedDiff, UnchangedTextHasAnEmptyDiff) {
  auto summary = unified_diff("f", diff_text(1, 50), diff_text(1, 50));
  EXPECT_EQ(summary["diff"], "");
  EXPECT_EQ(summary["added"], 0);
  EXPECT_EQ(summary["removed"], 0);
  EXPECT_EQ(unified_diff("f", "", "")["diff"], "");
}

TEST(UnifiedDiff, LongDiffIsClippedTo3000Lines) {
  // Every line differs, so the full diff would have over 10000 lines. Clipping shortens just the
  // diff text; added and removed still count the whole change.
  auto summary = unified_diff("f", diff_text(1, 5000), diff_text(1, 5000, " changed"));
  EXPECT_EQ(summary["added"], 5000);
  EXPECT_EQ(summary["removed"], 5000);
  EXPECT_EQ(summary["clipped"], true);
  EXPECT_EQ(diff_line_count(summary["diff"]), 3000u);
}

// What patch(1) makes of the old text with our diff.
std::string patched_text(const std::string& old_text, const std::string& diff) {
  TempDir dir;
  write_file(dir / "old.txt", old_text);
  // The diff comes without a final line feed, and patch needs its last line ended.
  write_file(dir / "change.diff", diff + "\n");
  // -o writes the result to a new file and leaves the old one alone; -s keeps patch quiet unless
  // something goes wrong. Both streams are collected for the failure message.
  auto run = rt::run_collect({.argv = {"patch", "-s", "-o", (dir / "new.txt").string(), (dir / "old.txt").string(),
                                       (dir / "change.diff").string()},
                              .stdout_mode = rt::Stdio::pipe,
                              .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(30)});
  // EXPECT rather than ASSERT, because a GoogleTest ASSERT returns without a value and can't be
  // used in a function that returns one.
  EXPECT_TRUE(run && run->status.success()) << (run ? run->out + run->err : run.error());
  return read_file(dir / "new.txt");
}

TEST(UnifiedDiff, PatchTurnsTheOldTextIntoTheNew) {
  std::string many = diff_text(1, 40);
  std::string edited = many;
  // Together these edits delete a line, turn one line into two, and add a last line without a line
  // feed, so one diff carries hunks whose old and new line numbers drift apart.
  edited.replace(edited.find("line 3\n"), 7, "");
  edited.replace(edited.find("line 20\n"), 8, "twenty\nmore\n");
  edited += "tail";
  struct Case {
    std::string old_text, new_text;
  } cases[] = {
      {"a\nb\nc", "a\nB\nc"},           // no final line feed on either side
      {"a\nb\nc\n", "a\nb\nc"},         // the final line feed removed
      {"a\nb", "a\nb\nc\n"},            // added after a last line without one
      {"a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\nd\r\n"},  // CRLF
      {"a\r\nb\r\n", "a\nb\n"},         // only the line ends differ
      {"x\n", ""},                      // emptied
      {many, edited},
      {many, many + many},
  };
  for (const Case& c : cases) {
    std::string diff = unified_diff("old.txt", c.old_text, c.new_text)["diff"];
    EXPECT_EQ(patched_text(c.old_text, diff), c.new_text) << diff;
  }
}

}  // namespace
}  // namespace velmo::tools

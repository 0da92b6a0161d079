/*
 * Holds IgnoreRules against git itself, then pins down small cases by hand. For the comparison,
 * the same rules go into the .gitignore of a new repository, the listed paths are created there
 * and sent to git check-ignore, and each output line is set against the verdict of the parsed
 * rules. Position is the only link between git's lines and the paths, so both must stay in the
 * same order and number.
 */
#include "walk/ignore.hpp"

#include "support/temp_dir.hpp"
#include "walk/walk_peers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmo::walk {
namespace {

namespace fs = std::filesystem;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// The rules of one ".gitignore", and paths (a trailing "/" marks a folder) to decide.
const char* kRules =
    "# a comment\n"
    "*.log\n"
    "!keep.log\n"
    "/root_only.txt\n"
    "build/\n"
    "doc/*.txt\n"
    "a/**/z.c\n"
    "**/deep.c\n"
    "\\#hash\n"
    "\\!bang\n"
    "trail\\ \n"
    "spaces   \n"
    "x[0-9].c\n"
    "[!a]b.md\n"
    "{a,b}.brace\n"
    "nested/inner.c\n"
    "out/**\n"
    "!out/kept.c\n"
    "*.tmp\n"
    "!important.tmp\n"
    "cache/\n"
    "!cache/\n"
    "dironly/\n";

// All of these are created in one tree, so no name may appear both as a file and as a folder.
// "sub/dironly" has no slash and becomes a file, which the folder-only rule "dironly/" must leave
// alone.
const char* kPaths[] = {
    "a.log",         "sub/b.log",      "keep.log",        "sub/keep.log",    "root_only.txt",  "sub/root_only.txt",
    "build/",        "build/x.o",      "sub/build/",      "sub/build/y.o",   "doc/a.txt",      "doc/sub/a.txt",
    "sub/doc/a.txt", "a/z.c",          "a/b/c/z.c",       "b/a/z.c",         "deep.c",         "x/y/deep.c",
    "#hash",         "!bang",          "trail ",          "trail",           "spaces",         "x5.c",
    "xa.c",          "cb.md",          "ab.md",           "{a,b}.brace",     "a.brace",        "nested/inner.c",
    "x/nested/inner.c", "out/a.c",     "out/kept.c",      "out/",            "important.tmp",  "other.tmp",
    "cache/",        "cache/f",        "sub/dironly",     "dironly/",        "plain.c",
};

// Turns single verdicts into the one git gives for a whole path. For "x/nested/inner.c" it asks
// about "x", then "x/nested", both as folders, and last about the full path. A whitelisted path
// and one that no rule matches both count as not ignored.
bool ignored_by(const IgnoreRules& rules, std::string path) {
  bool is_dir = path.ends_with('/');
  if (is_dir) path.pop_back();
  // A path inside an ignored folder is ignored: the walk never enters such a folder.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (rules.match(std::string_view(path).substr(0, slash), true) == IgnoreMatch::ignore) return true;
  return rules.match(path, is_dir) == IgnoreMatch::ignore;
}

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  TempDir temp;
  fs::path home = temp / "home", repo = temp / "repo";
  fs::create_directories(home);
  fs::create_directories(repo);
  ASSERT_TRUE(testing::run_peer({"git", "init", "-q", "."}, repo, home));
  write_file(repo / ".gitignore", kRules);
  std::string input;
  for (std::string path : kPaths) {
    fs::path made = repo / path;
    if (path.ends_with('/')) {
      fs::create_directories(made);
    } else {
      fs::create_directories(made.parent_path());
      write_file(made, "");
    }
    // Git gets the path without its slash and learns from the disk whether it is a folder, which
    // is why the paths had to be created first.
    if (path.ends_with('/')) path.pop_back();
    input += path + "\n";
  }
  // With -v and -n git also prints the paths that no rule matched, with "::" before the tab, so
  // each input line has its output line.
  auto out = testing::run_peer({"git", "check-ignore", "--no-index", "-v", "-n", "--stdin"}, repo, home, input);
  ASSERT_TRUE(out);

  IgnoreRules rules = IgnoreRules::parse(kRules, repo);
  EXPECT_FALSE(rules.empty());
  EXPECT_EQ(rules.base(), repo);
  std::istringstream lines(*out);
  std::string line;
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    ASSERT_LT(seen, std::size(kPaths));
    std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string source = line.substr(0, tab);
    // For "sub/keep.log" the source is ".gitignore:3:!keep.log", and the text after the last colon
    // is the pattern. This works only while no rule contains a colon.
    std::string pattern = source.substr(source.rfind(':') + 1);
    // With -v git also names a negated rule that decided the path, so a leading "!" means not
    // ignored. The rule "\!bang" starts with a backslash and still counts as ignoring.
    bool git_ignores = source != "::" && !pattern.starts_with('!');
    EXPECT_EQ(ignored_by(rules, kPaths[seen]), git_ignores) << kPaths[seen] << " (git: " << source << ")";
  }
  // Catches output that ends early, which the loop alone would let pass.
  EXPECT_EQ(seen, std::size(kPaths));
}

TEST(IgnoreRules, LastMatchingLineSaysWhetherIgnoredOrWhitelisted) {
  IgnoreRules rules = IgnoreRules::parse("*.c\n!main.c\n\nbin/\n", "/p");
  EXPECT_EQ(rules.match("x.c", false), IgnoreMatch::ignore);
  // "*.c" matches too, but "!main.c" stands on a later line and decides.
  EXPECT_EQ(rules.match("src/main.c", false), IgnoreMatch::whitelist);
  EXPECT_EQ(rules.match("bin", true), IgnoreMatch::ignore);
  EXPECT_EQ(rules.match("bin", false), IgnoreMatch::none);
  EXPECT_EQ(rules.match("x.h", false), IgnoreMatch::none);
  EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n", "/p").empty());
  // A file that cannot be found gives empty rules, not an error.
  EXPECT_TRUE(IgnoreRules::read("/nonexistent/.gitignore", "/p").empty());
  // A line that cannot be read is skipped, the rest still count.
  IgnoreRules broken = IgnoreRules::parse("[oops\n*.o\n", "/p");
  EXPECT_EQ(broken.match("a.o", false), IgnoreMatch::ignore);
  EXPECT_EQ(broken.match("[oops", false), IgnoreMatch::none);
}

}  // namespace
}  // namespace velmo::walk

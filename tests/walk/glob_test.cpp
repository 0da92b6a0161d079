/*
 * Checks glob matching mainly through one table of patterns, paths and expected results. The table
 * is used twice: row by row against single globs, then as one set in which each path meets every
 * pattern and the single globs supply the expected answer. A new row therefore extends both tests.
 * The remaining tests compare the two ways of matching, switch options one at a time and feed in
 * malformed patterns.
 */
#include "walk/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::walk {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

// Rows are C string literals, where a hex escape takes in every hex digit after it: "\xff.c" works
// because the dot ends the escape, while a letter from a to f would be swallowed. "?" takes one
// character and not one byte, so it matches both the lone byte \xff and the two-byte letter
// \xd0\xb6.
const GlobCase kGlobCases[] = {
    // "*" and "?" stay inside one component.
    {"*.rs", "main.rs", true},
    {"*.rs", "src/main.rs", false},
    {"src/*.rs", "src/main.rs", true},
    {"src/*.rs", "src/a/main.rs", false},
    {"?.c", "a.c", true},
    {"?.c", "/.c", false},
    {"a?c", "a/c", false},
    // "**" spans folders, none included.
    {"**/*.rs", "main.rs", true},
    {"**/*.rs", "a/b/main.rs", true},
    {"**/*.rs", "a/b/main.rsx", false},
    {"**/Makefile", "Makefile", true},
    {"**/Makefile", "a/b/Makefile", true},
    {"**/Makefile", "a/b/XMakefile", false},
    {"src/**", "src/a/b.c", true},
    {"src/**", "srcx/a", false},
    {"src/**/*.h", "src/x.h", true},
    {"src/**/*.h", "src/a/b/x.h", true},
    {"src/**/*.h", "lib/src/x.h", false},
    {"**", "a/b/c", true},
    {"**", "", true},
    {"**/*", "main.rs", true},
    {"**/*", "a/.b/c", true},
    {"**/*", "a/", true},
    {"**/*", "a/\xff", true},
    {"**/**", "a/b", true},
    {"**/*/", "a", false},
    {"a**b", "axxb", true},
    {"a**b", "a/b", false},
    {"*", ".hidden", true},
    {"README", "README", true},
    {"README", "docs/README", false},
    // Classes.
    {"x[0-9].c", "x5.c", true},
    {"x[0-9].c", "xa.c", false},
    {"[!a]b", "cb", true},
    {"[!a]b", "ab", false},
    {"[^a]b", "ab", false},
    {"[!a]b", "/b", false},
    {"[]x]", "]", true},
    {"[a-]", "-", true},
    {"[я]", "я", true},
    {"[а-я].txt", "ж.txt", true},
    // Braces, nested too.
    {"*.{ts,tsx}", "a.tsx", true},
    {"*.{ts,tsx}", "a.ts", true},
    {"*.{ts,tsx}", "a.js", false},
    {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
    {"{a,b{c,d}}.txt", "bd.txt", true},
    {"{a,b{c,d}}.txt", "b.txt", false},
    {"a,b", "a,b", true},
    // Escapes and case.
    {"\\*.c", "*.c", true},
    {"\\*.c", "x.c", false},
    {"a\\[b]", "a[b]", true},
    {"*.RS", "main.rs", false},
    {"файл?.txt", "файлы.txt", true},
    {"a+b(c).txt", "a+b(c).txt", true},
    {"a.c", "abc", false},
    // Bytes that are not UTF-8 are characters too.
    {"src/*.c", "src/\xff.c", true},
    {"src/?.c", "src/\xff.c", true},
    {"src/?.c", "src/\xd0\xb6.c", true},
};

TEST(Glob, MatchesAsTheDialectSays) {
  for (const auto& [pattern, path, matches] : kGlobCases) {
    auto glob = Glob::compile(pattern);
    // Must be fatal, since the lines below dereference the result.
    ASSERT_TRUE(glob) << pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(path), matches) << pattern << " on " << path;
    EXPECT_EQ(glob->pattern(), pattern);
  }
}

// The patterns answered without an expression agree with the expression (which a case-insensitive
// glob always uses, and which case cannot change for these patterns).
TEST(Glob, PatternsWithoutAnExpressionAgreeWithIt) {
  // The paths include awkward ones: empty, a lone slash, a newline inside a name and bytes that
  // are not UTF-8. Don't add a path that differs from a pattern only in case, such as "makefile":
  // the case-insensitive glob would match it and the other would not.
  for (const char* pattern : {"**", "**/*", "**/*.rs", "*.rs", "**/Makefile", "src/**"}) {
    auto simple = Glob::compile(pattern);
    auto regex = Glob::compile(pattern, {.case_insensitive = true});
    ASSERT_TRUE(simple && regex) << pattern;
    for (const char* path : {"", "a", "a/", "/", "a/b.rs", ".rs", "src/x", "src", "Makefile", "x/Makefile", "a\nb",
                             "\xff/\xfe.rs"})
      EXPECT_EQ(simple->matches(path), regex->matches(path)) << pattern << " on " << path;
  }
}

TEST(Glob, SetGivesEveryMatchingIndexAsTheSingleGlobsDo) {
  GlobSet::Builder builder;
  std::vector<Glob> singles;
  // Patterns go into the builder and into singles in the same order, so index i means the same row
  // in both.
  for (const auto& one : kGlobCases) {
    ASSERT_TRUE(builder.add(one.pattern));
    singles.push_back(*Glob::compile(one.pattern));
  }
  auto set = std::move(builder).build();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->size(), std::size(kGlobCases));
  // Reused for each path on purpose: results left over from the previous path would break the
  // comparison.
  std::vector<std::size_t> found;
  for (const auto& one : kGlobCases) {
    std::vector<std::size_t> expected;
    // Builds the expected list in ascending order, so the set must report its indexes ascending
    // and without repeats.
    for (std::size_t i = 0; i < singles.size(); ++i)
      if (singles[i].matches(one.path)) expected.push_back(i);
    set->matches(one.path, found);
    EXPECT_EQ(found, expected) << one.path;
    EXPECT_EQ(set->is_match(one.path), !expected.empty()) << one.path;
  }
  // A default-constructed set holds no patterns and matches nothing.
  EXPECT_FALSE(GlobSet().is_match("a"));
}

TEST(Glob, OptionsChangeTheDialect) {
  EXPECT_TRUE(Glob::compile("*.RS", {.case_insensitive = true})->matches("main.rs"));
  EXPECT_TRUE(Glob::compile("*.rs", {.literal_separator = false})->matches("src/main.rs"));
  // Both literals are a, one backslash, b. With escaping left on, the pattern would mean "ab" and
  // miss this path.
  EXPECT_TRUE(Glob::compile("a\\b", {.backslash_escape = false})->matches("a\\b"));
  // An empty alternative is an error by default, as "{a,}" shows in the test of bad patterns.
  EXPECT_TRUE(Glob::compile("a{,x}", {.empty_alternates = true})->matches("a"));
}

TEST(Glob, BadPatternsSayWhatIsWrong) {
  struct Bad {
    const char* pattern;
    const char* names;  // what the message must contain
  };
  const Bad bad[] = {
      {"src/[a-", "["}, {"x[", "["}, {"*.{ts,tsx", "{"}, {"{a,{b,c}", "{"},
      {"a}", "}"},     {"{a,}", "{"}, {"{}", "{"},     {"x\\", "\\"}, {"[z-a]", "z-a"},
  };
  for (const auto& [pattern, names] : bad) {
    auto glob = Glob::compile(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_NE(glob.error().find(names), std::string::npos) << pattern << ": " << glob.error();
    // A new builder for each pattern shows that a bad one is refused by add itself, before any
    // build.
    GlobSet::Builder builder;
    EXPECT_FALSE(builder.add(pattern)) << pattern;
  }
}

}  // namespace
}  // namespace velmo::walk

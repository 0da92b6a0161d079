// Semantic versions: what parses, and the order of precedence that decides a newer update.
#include "config/semantic_version.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(SemanticVersion, ParsesTheStandardGrammarOnly) {
  auto full = parse_semantic_version("1.20.3-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 20u);
  EXPECT_EQ(full->patch, 3u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  // Writing the parts back out must give the input again, with the "-" and "+" that the fields
  // themselves leave out.
  EXPECT_EQ(full->text(), "1.20.3-rc.1+build.7");
  // Among these are a numeric identifier with a leading zero ("01"), an empty identifier ("a..b"),
  // and a major number too large for 64 bits, which must be refused rather than wrap around.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "v1.2.3",
                          " 1.2.3", "1.2.3-ä", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(SemanticVersion, PrecedenceFollowsTheStandardsExample) {
  // Each is lower than the next one.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.2.0",         "1.10.0",           "2.0.0"};
  // Compares neighbours only. Numeric identifiers count as numbers, so beta.2 comes before
  // beta.11, where a comparison as text would turn them round.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto lower = parse_semantic_version(ordered[i]);
    auto higher = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(lower && higher) << ordered[i];
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less) << ordered[i];
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater) << ordered[i];
  }
  // Build metadata has no part in precedence, so versions that differ only there compare equal.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace velmo

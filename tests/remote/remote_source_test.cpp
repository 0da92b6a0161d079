/*
 * Checks the label made from a repository URL and a path inside it, row by row from one table.
 */
#include "remote/remote_source.hpp"

#include <gtest/gtest.h>

namespace remote_source_test {
namespace {

TEST(RemoteSourceLabel, DropsTheSchemeAndGitSuffixesThenAddsThePath) {
  struct Case {
    const char* url;
    const char* path;
    const char* label;
  };
  // The second row loses both schemes and both suffixes, leaving h/r, and its empty path adds no
  // slash at the end.
  const Case cases[] = {
      {"https://host/owner/repo.git", "a/b", "host/owner/repo/a/b"},
      {"https://https://h/r.git.git", "", "h/r"},
      {"https://127.0.0.1:4443/owner/repo.git", "sub", "127.0.0.1:4443/owner/repo/sub"},
      // Only leading schemes and trailing suffixes go.
      {"git@host:o/r.git", "", "git@host:o/r"},
      {"https://h/r.gitx/https://", "", "h/r.gitx/https://"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmo::remote_source_label(c.url, c.path), c.label) << c.url;
}

}  // namespace
}  // namespace remote_source_test

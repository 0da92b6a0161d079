/*
 * Pins how resolve_tool_path turns a raw argument into an absolute, normalized path below "/p",
 * and how home_dir feeds its tilde handling. ScopedEnv sets HOME first, so results don't depend on
 * the machine.
 */
#include "agent/tools/tool_paths.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tool_paths_test {

using velmo::testing::ScopedEnv;
using namespace velmo::tools;

TEST(ResolveToolPath, MakesTheModelsArgumentsAbsoluteAndNormal) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* argument;
    const char* expected;
  };
  // A tilde means home when it stands alone or before a slash or backslash; "~user/x" is an
  // ordinary relative name, hence "/p/~user/x".
  const Case cases[] = {
      {"  ~/notes.txt ", "/home/u/notes.txt"},
      {"~", "/home/u"},
      {"~\\x", "/home/u/x"},
      {"~user/x", "/p/~user/x"},
      {"file:///C:/x.txt", "/p/C:/x.txt"},
      {"file:///etc/hosts", "/etc/hosts"},
      {"a/./b/../c", "/p/a/c"},
      {"/../../x", "/x"},
      {"../../../up", "/up"},
      {"", "/p"},
      {"   ", "/p"},
      {"src/", "/p/src"},
      {"/a//b/./", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_path("/p", c.argument), c.expected) << c.argument;
}

TEST(ResolveToolPath, AnEmptyOrMissingHomeIsTheRootFolder) {
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(home_dir(), "/");
    EXPECT_EQ(resolve_tool_path("/p", "~/x"), "/x");
  }
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(resolve_tool_path("/p", "~"), "/");
}

}  // namespace tool_paths_test

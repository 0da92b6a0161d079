/*
 * Compiles each glob of the file type table with the walk's own Glob, so a malformed one fails
 * here by name.
 */
#include "agent/tools/grep_types.hpp"
#include "walk/glob.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FileTypes, EveryGlobCompiles) {
  for (const auto& row : velmo::tools::file_types()) {
    for (std::string_view glob : row.globs) {
      const auto compiled = velmo::walk::Glob::compile(glob);
      EXPECT_TRUE(compiled.has_value()) << row.name << ": " << glob << ": " << compiled.error();
    }
  }
}

}  // namespace

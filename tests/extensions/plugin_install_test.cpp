/*
 * Checks that replacing an installed plugin is undone when its last step, the rename into place,
 * fails.
 */
#include "extensions/plugin_install.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace plugin_install_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

TEST(PluginReplace, AFailedRenameIntoPlaceLeavesTheOldPluginWorking) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path source = dir / "tool";
  write_file(source / "commands/run.md", "old");
  ASSERT_TRUE(install_plugin(data, source.string(), ".").has_value());

  write_file(source / "commands/run.md", "new");
  PluginInstallOptions failing;
  // Stands in for the real rename and moves nothing, so the failure comes after the new copy has
  // been prepared.
  failing.rename_into_place = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::io_error);
  };
  auto replaced = install_plugin(data, source.string(), ".", failing);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), std::make_error_code(std::errc::io_error).message());

  EXPECT_EQ(read_file(data / "plugins/tool/commands/run.md"), "old");
  std::vector<fs::path> left;
  for (const auto& item : fs::directory_iterator(data / "plugins")) left.push_back(item.path().filename());
  // Hidden entries would be listed too, so neither the prepared copy nor a set-aside old one
  // remains.
  EXPECT_EQ(left, std::vector<fs::path>{"tool"});
  // The old plugin must still load, not merely lie on the disk.
  auto enabled = enabled_plugins(data);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].name, "tool");
}

}  // namespace
}  // namespace plugin_install_test

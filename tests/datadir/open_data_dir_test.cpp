// open_data_dir through the dispatcher, with the headless back end's recording opener.
#include "datadir/datadir_commands.hpp"

#include "datadir/data_dir.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using desktop::headless::RecordingOpener;
using velmo::testing::CommandApp;
using velmo::testing::TempDir;

TEST(OpenDataDir, CreatesTheFolderAndHandsItToTheOpener) {
  TempDir dir;
  // Neither a nor b exists yet, so the directory check below holds only if the command also makes
  // the missing parents.
  VelmoHome home{dir / "a/b/.velmo", dir.path(), true};
  CommandApp app(datadir_commands(), [&](desktop::Builder& builder) { builder.manage<VelmoHome>(home); });

  auto answer = app.call("open_data_dir");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_TRUE(fs::is_directory(home.data_dir));
  using Call = RecordingOpener::Call;
  EXPECT_EQ(app.backend().opener().calls(), (std::vector<Call>{{Call::Kind::path, home.data_dir.string()}}));

  // The folder exists by now, so this second call gets past creation and shows that the opener's
  // error text becomes the rejected value unchanged.
  app.backend().opener().fail_with("no program for folders");
  auto refused = app.call("open_data_dir");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "no program for folders");
}

TEST(OpenDataDir, FolderThatCannotBeCreatedIsRefusedWithTheSystemsText) {
  TempDir dir;
  velmo::testing::write_file(dir / "file", "x");
  // The parent of the wanted folder is a regular file, so creating the folder fails with the
  // system's not-a-directory error, whose text is the expected answer.
  VelmoHome home{dir / "file/.velmo", dir.path(), true};
  CommandApp app(datadir_commands(), [&](desktop::Builder& builder) { builder.manage<VelmoHome>(home); });

  auto refused = app.call("open_data_dir");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Not a directory");
  // A failed creation ends the command before the opener is asked.
  EXPECT_TRUE(app.backend().opener().calls().empty());
}

}  // namespace
}  // namespace velmo

/*
 * Checks, on real files in a temporary folder, that a rewrite relative to an open folder changes
 * or creates only regular files, and that opening a folder refuses links on its path. Both tests
 * resolve the temporary folder with fs::canonical first, because a link in the system's own
 * temporary path would otherwise be refused too.
 */
#include "storage/file_rewrite.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velmo::open_folder_without_links;
using velmo::rewrite_file_at;
using velmo::StoredFileError;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

TEST(RewriteFileAt, NeverWritesThroughALinkOrIntoAnythingButAFile) {
  TempDir dir;
  write_file(dir / "target.txt", "theirs\n");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  auto folder = open_folder_without_links(fs::canonical(dir.path()));
  ASSERT_TRUE(folder) << folder.error().message();

  EXPECT_EQ(rewrite_file_at(folder->get(), "link.txt", "mine\n").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(rewrite_file_at(folder->get(), "pipe", "mine\n").error(), StoredFileError::not_regular_file);
  EXPECT_EQ(rewrite_file_at(folder->get(), "../x", "mine\n").error(), std::errc::invalid_argument);
  // A rewrite that renamed a new file over the link would leave the target intact and fail only
  // here.
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "target.txt"), "theirs\n");

  ASSERT_TRUE(rewrite_file_at(folder->get(), "new.txt", "mine\n"));
  EXPECT_EQ(read_file(dir / "new.txt"), "mine\n");
}

TEST(OpenFolderWithoutLinks, RefusesALinkAnywhereOnThePath) {
  TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_TRUE(open_folder_without_links(dir / "real/inner"));
  // The link is a middle component here and the last one below; O_NOFOLLOW on the final component
  // alone would catch only the second.
  EXPECT_FALSE(open_folder_without_links(dir / "via/inner"));
  EXPECT_FALSE(open_folder_without_links(dir / "via"));
  EXPECT_FALSE(open_folder_without_links("relative/folder"));
}

}  // namespace

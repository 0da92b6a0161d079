// The asset scheme serves files of admitted folders only, opened below the pinned folder.
#include "desktop/gtk/asset_scope.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace {

using desktop::gtk::AssetScope;
using velmo::testing::TempDir;

// Reads from the descriptor's current position until end of file or an error, and leaves closing
// it to the owner.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(got));
  return out;
}

// Turns a path into the single-segment form the scope expects: /tmp/a.png becomes /%2Ftmp%2Fa.png.
// Only slashes are escaped, so a path with a percent sign in it would not survive decoding.
std::string encoded(const std::filesystem::path& path) {
  std::string out = "/";
  for (char c : path.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

TEST(AssetScope, ServesOnlyRegularFilesInsideAdmittedFolders) {
  TempDir root;
  std::filesystem::create_directories(root / "attachments/chat");
  std::filesystem::create_directories(root / "private");
  velmo::testing::write_file(root / "attachments/chat/a.png", "png");
  velmo::testing::write_file(root / "private/secret.txt", "secret");
  // Three kinds of link: to a file outside, to a file inside that is served under its own name,
  // and to a folder in the middle of a path.
  std::filesystem::create_symlink(root / "private/secret.txt", root / "attachments/link.txt");
  std::filesystem::create_symlink(root / "attachments/chat/a.png", root / "attachments/inner-link.png");
  std::filesystem::create_symlink(root / "private", root / "attachments/private-folder");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_folder(root / "attachments"));

  // Shows that the scope does serve something; without it, a scope that refused everything would
  // pass the cases below.
  auto served = scope.open(encoded(root / "attachments/chat/a.png"));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(read_all(served->get()), "png");

  struct Case {
    const char* what;
    std::string url_path;
  };
  // The dot segments arrive unresolved, as joining paths does not normalise them. The relative
  // path decodes to one without a leading slash. The NUL case names an existing file up to the
  // NUL, so cutting the text there would serve it.
  const Case refused[] = {
      {"outside the folder", encoded(root / "private/secret.txt")},
      {"a link that leads outside", encoded(root / "attachments/link.txt")},
      {"a link, even one that stays inside", encoded(root / "attachments/inner-link.png")},
      {"a linked folder on the way", encoded(root / "attachments/private-folder/secret.txt")},
      {"dot segments that climb out", encoded(root / "attachments/../private/secret.txt")},
      {"the folder itself", encoded(root / "attachments")},
      {"a missing file", encoded(root / "attachments/none.png")},
      {"a relative path", "/attachments%2Fchat%2Fa.png"},
      {"a broken escape", "/%2"},
      {"an encoded NUL", encoded(root / "attachments/chat/a.png") + "%00"},
  };
  for (const auto& c : refused) EXPECT_FALSE(scope.open(c.url_path)) << c.what;
}

TEST(AssetScope, AFolderSwappedForALinkAfterItWasAdmittedServesNothingOutsideIt) {
  TempDir root;
  std::filesystem::create_directories(root / "attachments");
  std::filesystem::create_directories(root / "private");
  velmo::testing::write_file(root / "attachments/a.png", "png");
  velmo::testing::write_file(root / "private/secret.txt", "secret");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_folder(root / "attachments"));

  // The order matters: the folder is admitted first, then moved away, and a link to the private
  // folder takes its old name.
  std::filesystem::rename(root / "attachments", root / "moved");
  std::filesystem::create_directory_symlink(root / "private", root / "attachments");
  // Through the new link this path leads to a real file, so opening by name would succeed.
  EXPECT_FALSE(scope.open(encoded(root / "attachments/secret.txt")));
  // The pinned folder is the one that was admitted, wherever it went.
  auto kept = scope.open(encoded(root / "attachments/a.png"));
  // The file now lies under "moved", yet its old address still finds it.
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(read_all(kept->get()), "png");
}

TEST(AssetScope, AFolderThatIsALinkIsNotAdmitted) {
  TempDir root;
  std::filesystem::create_directories(root / "private");
  // The link's target is a real folder, so it is the link itself that is refused.
  std::filesystem::create_directory_symlink(root / "private", root / "attachments");
  AssetScope scope;
  EXPECT_FALSE(scope.allow_folder(root / "attachments"));
}

TEST(AssetScope, AdmitsNothingUntilAFolderIsAdmitted) {
  TempDir root;
  // The file exists, so the refusal comes from the empty scope and not from a missing file.
  velmo::testing::write_file(root / "a.png", "png");
  AssetScope scope;
  EXPECT_FALSE(scope.open(encoded(root / "a.png")));
  EXPECT_FALSE(scope.allow_folder("relative/folder"));
}

} // namespace

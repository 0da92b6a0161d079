// The asset scheme serves files of admitted folders only.
#include "desktop/gtk/asset_scope.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using desktop::gtk::AssetScope;
using velmo::testing::TempDir;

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
  std::filesystem::create_symlink(root / "private/secret.txt", root / "attachments/link.txt");
  AssetScope scope;
  ASSERT_TRUE(scope.allow_folder(root / "attachments"));

  auto served = scope.resolve(encoded(root / "attachments/chat/a.png"));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, std::filesystem::canonical(root / "attachments/chat/a.png"));

  struct Case {
    const char* what;
    std::string url_path;
  };
  const Case refused[] = {
      {"outside the folder", encoded(root / "private/secret.txt")},
      {"a link that leads outside", encoded(root / "attachments/link.txt")},
      {"dot segments that climb out", encoded(root / "attachments/../private/secret.txt")},
      {"the folder itself", encoded(root / "attachments")},
      {"a missing file", encoded(root / "attachments/none.png")},
      {"a relative path", "/attachments%2Fchat%2Fa.png"},
      {"a broken escape", "/%2"},
      {"an encoded NUL", encoded(root / "attachments/chat/a.png") + "%00"},
  };
  for (const auto& c : refused) EXPECT_FALSE(scope.resolve(c.url_path)) << c.what;
}

TEST(AssetScope, AdmitsNothingUntilAFolderIsAdmitted) {
  TempDir root;
  velmo::testing::write_file(root / "a.png", "png");
  AssetScope scope;
  EXPECT_FALSE(scope.resolve(encoded(root / "a.png")));
  EXPECT_FALSE(scope.allow_folder("relative/folder"));
}

} // namespace

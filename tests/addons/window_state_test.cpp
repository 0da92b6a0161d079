// ".window-state.json": what is kept, what is never kept, and damaged files.
#include "addons/window_state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using velmo::SavedWindow;
using velmo::WindowStateStore;
using velmo::testing::TempDir;

TEST(WindowState, SavedGeometryComesBackAndTheQuickWindowIsNeverKept) {
  TempDir root;
  // The "app" folder does not exist yet, so save() has to make it.
  auto file = root / "app/.window-state.json";
  SavedWindow main{.x = 40, .y = 60, .width = 1280, .height = 840, .maximized = true, .fullscreen = false,
                   .decorated = false};
  {
    WindowStateStore store(file, {"quick"});
    store.update("main", main);
    store.update("quick", SavedWindow{.x = 1, .y = 2, .width = 720, .height = 76});
    ASSERT_TRUE(store.save());
  }
  auto stored = nlohmann::json::parse(velmo::testing::read_file(file));
  EXPECT_FALSE(stored.contains("quick"));
  EXPECT_FALSE(stored["main"].contains("visible"));

  // A second store on the same file, made after the first is gone, so what it finds can only come
  // from the disk. The list of names never kept is given to each store anew.
  WindowStateStore again(file, {"quick"});
  EXPECT_EQ(again.find("main"), main);
  EXPECT_FALSE(again.find("quick"));

  // A quick window written by some other means is not restored either.
  stored["quick"] = stored["main"];
  velmo::testing::write_file(file, stored.dump());
  EXPECT_FALSE(WindowStateStore(file, {"quick"}).find("quick"));
}

TEST(WindowState, DamagedFilesAndEntriesAreSkipped) {
  TempDir root;
  auto file = root / ".window-state.json";
  velmo::testing::write_file(file, "{not json");
  // A file that is not JSON gives a store without entries, not an error.
  EXPECT_FALSE(WindowStateStore(file, {}).find("main"));

  // Entries are judged one by one: a string for x drops "other" and a width of 0 drops "flat",
  // while "main" beside them is still found.
  velmo::testing::write_file(file, R"({"main": {"x": 1, "y": 2, "width": 300, "height": 200},
                                       "other": {"x": "1", "y": 2, "width": 300, "height": 200},
                                       "flat": {"x": 1, "y": 2, "width": 0, "height": 200}})");
  WindowStateStore store(file, {});
  EXPECT_TRUE(store.find("main"));
  EXPECT_FALSE(store.find("other"));
  EXPECT_FALSE(store.find("flat"));

  // Nested beyond the reader's bounds, or a link in the file's place: nothing is taken from it.
  const std::string main_entry = R"({"main": {"x": 1, "y": 2, "width": 300, "height": 200}, "deep": )";
  // The "main" entry is well formed and comes first, so its absence shows that the 20,000 nested
  // arrays cost the whole file, not just the entry "deep".
  velmo::testing::write_file(file, main_entry + std::string(20'000, '[') + std::string(20'000, ']') + "}");
  EXPECT_FALSE(WindowStateStore(file, {}).find("main"));
  // The link's target is valid JSON with the same good "main", which leaves the link itself as the
  // only reason to find nothing.
  velmo::testing::write_file(root / "elsewhere.json", main_entry + "null}");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(root / "elsewhere.json", file);
  EXPECT_FALSE(WindowStateStore(file, {}).find("main"));
}

} // namespace

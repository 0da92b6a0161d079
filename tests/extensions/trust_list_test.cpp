/*
 * Tests a JSON file that maps folder paths to fingerprints. The cases work in a temporary
 * directory and compare the bytes on disk as well as the answers of the lookups, so the layout of
 * the file is fixed here too. They go from plain changes through odd and damaged contents to a
 * write that fails, and end with threads changing two lists of one directory at the same moment.
 */
#include "extensions/trust_list.hpp"

#include "extensions/plugins.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <regex>
#include <thread>

namespace trust_list_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

TEST(TrustList, SetsReplacesAndRemovesFoldersAsGiven) {
  TempDir dir;
  const fs::path list = dir / "trusted-mcp.json";
  // No file exists yet: a missing list reads as an empty one.
  EXPECT_FALSE(trust_list_contains(list, "/p"));
  EXPECT_FALSE(trust_list_matches(list, "/p", "f1"));

  ASSERT_TRUE(trust_list_set(list, "/p", "f1"));
  EXPECT_EQ(read_file(list), "{\n  \"/p\": \"f1\"\n}");
  ASSERT_TRUE(trust_list_set(list, "/p", "f2"));
  // Paths are compared as text, so "/p/" becomes a second entry beside "/p".
  ASSERT_TRUE(trust_list_set(list, "/p/", "f3"));
  EXPECT_EQ(read_file(list), "{\n  \"/p\": \"f2\",\n  \"/p/\": \"f3\"\n}");
  EXPECT_TRUE(trust_list_matches(list, "/p", "f2"));
  EXPECT_FALSE(trust_list_matches(list, "/p", "f1"));
  EXPECT_TRUE(trust_list_matches(list, "/p/", "f3"));

  const std::string before = read_file(list);
  ASSERT_TRUE(trust_list_set(list, "/absent", std::nullopt));
  EXPECT_EQ(read_file(list), before);
  ASSERT_TRUE(trust_list_set(list, "/p/", std::nullopt));
  EXPECT_EQ(read_file(list), "{\n  \"/p\": \"f2\"\n}");
}

TEST(TrustList, OnlyAStoredStringEqualToAGivenFingerprintMatches) {
  TempDir dir;
  const fs::path list = dir / "trusted-hooks.json";
  // A number counts as an entry but matches no fingerprint, and an empty string does not match
  // even an empty fingerprint.
  write_file(list, R"({"/n": 5, "/e": "", "/s": "abc"})");
  EXPECT_TRUE(trust_list_contains(list, "/n"));
  EXPECT_FALSE(trust_list_matches(list, "/n", "5"));
  EXPECT_TRUE(trust_list_contains(list, "/e"));
  EXPECT_FALSE(trust_list_matches(list, "/e", ""));
  EXPECT_FALSE(trust_list_matches(list, "/s", ""));
  EXPECT_FALSE(trust_list_matches(list, "/s", "ABC"));
  EXPECT_TRUE(trust_list_matches(list, "/s", "abc"));
}

TEST(TrustList, ADamagedListIsSetAsideAndReplacedByTheChange) {
  // The first text does not parse; the second is valid JSON but not an object.
  for (const char* damaged : {"{", "[\"/p\"]"}) {
    TempDir dir;
    const fs::path list = dir / "trusted-mcp.json";
    write_file(list, damaged);
    EXPECT_FALSE(trust_list_contains(list, "/p"));
    ASSERT_TRUE(trust_list_set(list, "/q", "f"));
    EXPECT_EQ(read_file(list), "{\n  \"/q\": \"f\"\n}");
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      // The damaged bytes are kept under a name that ends in digits, hence the pattern.
      if (std::regex_match(name, std::regex(R"(trusted-mcp\.json\.broken-\d+)"))) aside.push_back(read_file(entry.path()));
    }
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
  }
}

TEST(TrustList, AWriteFailureGivesTheSystemsText) {
  TempDir dir;
  write_file(dir / "data", "a file where the data directory should be");
  auto set = trust_list_set(dir / "data" / "trusted-mcp.json", "/p", "f");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Not a directory");
}

// Each change is a read-modify-write of the whole file: changes made at the same moment must all stay.
TEST(StoredLists, ChangesMadeTogetherAreAllKept) {
  TempDir dir;
  const fs::path list = dir / "trusted-hooks.json";
  constexpr int kThreads = 20;
  // Releases the threads together, so that their changes are likely to overlap.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Even numbers change the plugins file, odd ones the trust list: ten changes for each.
      if (i % 2 == 0) {
        EXPECT_TRUE(update_plugins_json(dir.path(), "p" + std::to_string(i), false));
      } else {
        EXPECT_TRUE(trust_list_set(list, "/folder" + std::to_string(i), "f"));
      }
    });
  }
  // Destroying the jthreads joins them, so the files are read after the last write.
  threads.clear();
  EXPECT_EQ(read_disabled_plugins(dir.path()).size(), kThreads / 2);
  EXPECT_EQ(read_json_object_file(list).size(), kThreads / 2);
}

}  // namespace
}  // namespace trust_list_test

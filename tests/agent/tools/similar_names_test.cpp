#include "agent/tools/similar_names.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using namespace velmo::tools;
using velmo::testing::TempDir;
using velmo::testing::write_file;
namespace fs = std::filesystem;

using Set = std::vector<std::uint32_t>;

TEST(TrigramSet, HashesCharactersNotBytes) {
  EXPECT_EQ(trigram_set(""), Set{});
  EXPECT_EQ(trigram_set("a"), Set{0xe40c292c});
  EXPECT_EQ(trigram_set("abc"), Set{0x1a47e90b});
  // "я" is two bytes but one character: one XOR of U+044F, not two of its bytes.
  EXPECT_EQ(trigram_set("я"), Set{0xca05b43e});
  EXPECT_EQ(trigram_set("яя"), Set{0x77f4c1e3});
  // abc, bca, cab, abc: sorted, the repeated one once.
  const Set abcabc = trigram_set("abcabc");
  EXPECT_EQ(abcabc.size(), 3u);
  EXPECT_TRUE(std::is_sorted(abcabc.begin(), abcabc.end()));
}

TEST(TrigramSet, LooksAtTheFirst2000CharactersOnly) {
  EXPECT_EQ(trigram_set(std::string(2000, 'a') + "bc"), trigram_set("aaa"));
  std::string cyrillic;
  for (int i = 0; i < 2000; ++i) cyrillic += "я";
  EXPECT_EQ(trigram_set(cyrillic + "ab"), trigram_set("яяя"));
  // A byte that is not UTF-8 is one U+FFFD.
  EXPECT_EQ(trigram_set("\xFF"), trigram_set("\uFFFD"));
}

TEST(TrigramScore, DiceOrHowMuchOfBIsCovered) {
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("ab"), trigram_set("ab"), false), 1.0);
  EXPECT_DOUBLE_EQ(trigram_score({}, {}, false), 1.0);
  EXPECT_DOUBLE_EQ(trigram_score({}, trigram_set("ab"), true), 0.0);
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("ab"), {}, true), 0.0);
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("mian.rs"), trigram_set("main.rs"), false), 0.4);
  // abcdef has four trigrams, abc one, shared: Dice 2/5; b wholly covered: 0.85.
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("abcdef"), trigram_set("abc"), false), 0.4);
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("abcdef"), trigram_set("abc"), true), 0.85);
  EXPECT_DOUBLE_EQ(trigram_score(trigram_set("abc"), trigram_set("abcdef"), true), 0.4);
}

class MissingPathHint : public ::testing::Test {
 protected:
  void with_files(std::initializer_list<const char*> names) {
    for (const char* name : names) write_file(m_dir / name, "");
  }
  std::string hint(const std::string& relative) { return missing_path_hint(m_dir.path() / relative); }

  TempDir m_dir;
};

TEST_F(MissingPathHint, OffersNamesThatShareTheStem) {
  with_files({"config.yaml", "notes.txt"});
  EXPECT_EQ(hint("config.toml"), " — рядом есть похожие: config.yaml");
  // A trailing slash names the same entry.
  EXPECT_EQ(hint("config.toml/"), " — рядом есть похожие: config.yaml");
}

TEST_F(MissingPathHint, BestFiveByScoreThenByName) {
  // my-config.toml 0.857 and config.toml.bak 0.818 by trigrams; zconfig.x 0.625; the other three
  // share the stem but score less than 0.6 and so get 0.6, ordered by name.
  with_files(
      {"config.yaml", "config.json", "config.ini", "config.toml.bak", "my-config.toml", "zconfig.x", "notes.txt"});
  EXPECT_EQ(hint("config.toml"),
            " — рядом есть похожие: my-config.toml, config.toml.bak, zconfig.x, config.ini, config.json");
}

TEST_F(MissingPathHint, ComparesLowerCasedButShowsNamesAsOnDisk) {
  with_files({"Config.YAML", "CHANGELGO.md", "mian.rs"});
  EXPECT_EQ(hint("config.toml"), " — рядом есть похожие: Config.YAML");
  // No shared stem, but trigrams alike enough (0.6).
  EXPECT_EQ(hint("changelog.md"), " — рядом есть похожие: CHANGELGO.md");
  // Swapped letters score 0.4: not offered.
  EXPECT_EQ(hint("main.rs"), "");
}

TEST_F(MissingPathHint, ANameThatIsNotUtf8IsShownWithReplacementCharacters) {
  with_files({"config\xFF.yaml"});
  EXPECT_EQ(hint("config.toml"), " — рядом есть похожие: config\uFFFD.yaml");
}

TEST_F(MissingPathHint, NamesTheNearestExistingFolder) {
  const std::string root = m_dir.path().string();
  EXPECT_EQ(hint("nope/x.rs"), " — папки " + root + "/nope нет; ближайшая существующая — " + root);
  EXPECT_EQ(hint("a/b/c/x.rs"), " — папки " + root + "/a/b/c нет; ближайшая существующая — " + root);
  // A file where the folder should be does not count as the folder.
  with_files({"file"});
  EXPECT_EQ(hint("file/x.rs"), " — папки " + root + "/file нет; ближайшая существующая — " + root);
}

TEST(MissingPathHintWithoutFolders, IsEmpty) {
  EXPECT_EQ(missing_path_hint("/"), "");
  EXPECT_EQ(missing_path_hint("x.rs"), "");
  // Relative, and no ancestor exists.
  EXPECT_EQ(missing_path_hint("velmo-no-such-folder-5e1f/a/x.rs"), "");
}

}  // namespace

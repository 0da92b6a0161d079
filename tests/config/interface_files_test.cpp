#include "config/interface_files.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "config/embedded.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using velmo::InterfaceFiles;
using velmo::testing::read_file;

namespace {

fs::path source_dir() {
  const char* dir = std::getenv("VELMO_SOURCE_DIR");
  return dir ? fs::path(dir) : velmo::testing::source_dir();
}

// The interface as its build wrote it.
fs::path dist_dir() { return velmo::testing::build_dir() / "dist"; }

// Every file of the built interface, keyed by its path with "/" in front.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  const fs::path dist = dist_dir();
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file())
      files["/" + entry.path().lexically_relative(dist).generic_string()] = read_file(entry.path());
  return files;
}

// The hash as the openssl tool computes it, wrapped as the policy writes it.
std::string openssl_script_hash(const fs::path& file) {
  std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return "openssl failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

int hash_rank(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string stem = name.substr(0, name.find_first_of("-."));
  if (stem == "main") return 0;
  if (stem == "quick") return 1;
  if (stem == "styles") return 2;
  return 3;
}

TEST(InterfaceFiles, EveryEmbeddedFileDecompressesToTheFileInDist) {
  const InterfaceFiles files(velmo::embedded_interface_files());
  const auto expected = dist_files();
  ASSERT_FALSE(expected.empty());

  std::map<std::string, std::string> embedded;
  for (auto& [path, content] : files.all()) embedded[path] = content;
  EXPECT_EQ(embedded, expected);

  for (const auto& [path, content] : expected) {
    auto got = files.get(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, content) << path;
  }
}

// The scripts and style sheets loaded on first use (formulas, code highlighting, the settings
// pages), apart from the main page's own.
const std::vector<std::string> first_use_scripts{"Settings", "formulas", "highlighter", "markdownRules"};
const std::vector<std::string> first_use_style_sheets{"Settings", "formulas"};

// Two pages; the main, quick and shared ("styles") scripts and the ones loaded on first use,
// nothing else that runs (a module both pages import from outside the shared list would make
// another); their style sheets; and fonts; each file under assets/ named with a content hash.
TEST(InterfaceFiles, TheBuildMakesTwoPagesTheirScriptsStyleSheetsAndFonts) {
  std::map<std::string, std::vector<std::string>> by_kind;
  for (const auto& [path, content] : dist_files()) {
    const std::string name = fs::path(path).filename().string();
    const std::string extension = fs::path(path).extension().string();
    if (extension == ".html") {
      by_kind["page"].push_back(path);
      continue;
    }
    EXPECT_TRUE(path.starts_with("/assets/")) << path;
    // "<stem>-<hash of 8 characters, which may hold '-' too><extension>"
    ASSERT_GT(name.size(), extension.size() + 9) << path;
    EXPECT_EQ(name[name.size() - extension.size() - 9], '-') << path;
    const std::string stem = name.substr(0, name.size() - extension.size() - 9);
    if (extension == ".js" || extension == ".css") by_kind[extension].push_back(stem);
    else if (extension == ".woff2" || extension == ".woff" || extension == ".ttf") by_kind["font"].push_back(name);
    else ADD_FAILURE() << "unexpected file " << path;
  }
  auto with = [](std::vector<std::string> stems, const std::vector<std::string>& more) {
    stems.insert(stems.end(), more.begin(), more.end());
    std::ranges::sort(stems);
    return stems;
  };
  EXPECT_EQ(by_kind["page"], (std::vector<std::string>{"/index.html", "/quick.html"}));
  std::ranges::sort(by_kind[".js"]);
  std::ranges::sort(by_kind[".css"]);
  EXPECT_EQ(by_kind[".js"], with({"main", "quick", "styles"}, first_use_scripts));
  EXPECT_EQ(by_kind[".css"], with({"main", "styles"}, first_use_style_sheets));
  EXPECT_FALSE(by_kind["font"].empty());
}

// A page names only what its first screen needs: what loads on first use is neither linked nor
// preloaded by it.
TEST(InterfaceFiles, PagesLeaveTheFirstUseFilesOut) {
  const InterfaceFiles files(velmo::embedded_interface_files());
  for (const char* page : {"/index.html", "/quick.html"}) {
    const std::string text = files.get(page).value_or("");
    ASSERT_FALSE(text.empty()) << page;
    for (const auto* stems : {&first_use_scripts, &first_use_style_sheets})
      for (const std::string& stem : *stems)
        EXPECT_EQ(text.find("/assets/" + stem + "-"), std::string::npos) << page << " names " << stem;
  }
}

TEST(InterfaceFiles, PathsOutsideTheTableYieldNothing) {
  const InterfaceFiles files(velmo::embedded_interface_files());
  for (const char* path :
       {"/missing.html", "index.html", "", "/", "/assets", "/index.html ", "/INDEX.HTML", "/../dist/index.html"})
    EXPECT_FALSE(files.get(path).has_value()) << path;
}

TEST(InterfaceFiles, ScriptHashesEqualTheOpensslDigestsInTheirOrder) {
  const fs::path dist = dist_dir();
  std::vector<std::string> scripts;
  for (const auto& [path, content] : dist_files())
    if (path.ends_with(".js")) scripts.push_back(path);
  std::ranges::stable_sort(scripts, {}, hash_rank);  // main, quick, styles, then the others by path
  ASSERT_GE(scripts.size(), 3u);

  std::vector<std::string> expected;
  for (const std::string& path : scripts) expected.push_back(openssl_script_hash(dist / path.substr(1)));

  const auto& table = velmo::embedded_interface_files();
  std::vector<std::string> embedded(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(embedded, expected);
  for (const std::string& hash : embedded) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(InterfaceFiles, BothPagesArePresentAndAddNoHashesOfTheirOwn) {
  const InterfaceFiles files(velmo::embedded_interface_files());
  const auto& table = velmo::embedded_interface_files();
  const std::vector<std::string> all_scripts(table.script_hashes.begin(), table.script_hashes.end());
  for (const char* page : {"/index.html", "/quick.html"}) {
    EXPECT_TRUE(files.get(page).has_value()) << page;
    EXPECT_EQ(files.script_hashes(page), all_scripts) << page;
  }
  for (const auto& own : table.page_hashes) EXPECT_TRUE(own.hashes.empty()) << own.page;
}

// The pages carry what the windows rely on: the document language, the titles, the root element,
// and only script files (an inline script would be blocked by the policy).
TEST(InterfaceFiles, PagesHaveTheLanguageTitleAndRootElement) {
  const InterfaceFiles files(velmo::embedded_interface_files());
  const std::string index = files.get("/index.html").value_or("");
  const std::string quick = files.get("/quick.html").value_or("");
  EXPECT_NE(index.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(index.find("<title>Вельмо</title>"), std::string::npos);
  EXPECT_NE(quick.find("<html lang=\"ru\" class=\"quick\">"), std::string::npos);
  EXPECT_NE(quick.find("<title>Быстрый вопрос — Вельмо</title>"), std::string::npos);
  for (const std::string* page : {&index, &quick}) {
    EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page->find("<script type=\"module\""), std::string::npos);
    EXPECT_NE(page->find("rel=\"modulepreload\""), std::string::npos);
  }
}

TEST(WindowIcon, HoldsThePixelsOfTheIconFile) {
  const std::string png = read_file(source_dir() / "config/icons/32x32.png");
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                static_cast<int>(png.size()), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  std::vector<std::uint8_t> decoded(pixels, pixels + width * height * 4);
  stbi_image_free(pixels);

  auto icon = velmo::embedded_window_icon();
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(icon.size(), 4096u);
  EXPECT_TRUE(std::ranges::equal(icon, decoded));
}

}  // namespace

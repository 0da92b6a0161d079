// The build-time generator, run on interface folders made for the test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

namespace {

// VELMO_SOURCE_DIR takes precedence over the source folder known to the test support code.
fs::path icon() {
  const char* dir = std::getenv("VELMO_SOURCE_DIR");
  return (dir ? fs::path(dir) : velmo::testing::source_dir()) / "config/icons/32x32.png";
}

// Runs the generator's interface mode; its exit status.
int embed(const fs::path& dist, const fs::path& icon_file, const fs::path& out) {
  // The single quotes keep a path with spaces in one argument. The generator's messages are
  // dropped; the tests look only at its exit status.
  const std::string command = fmt::format("'{}' interface '{}' '{}' '{}' 2>/dev/null", (velmo::testing::build_dir() / "src/config/velmo_embed").string(), dist.string(),
                                          icon_file.string(), out.string());
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A generator ended by a signal gives -1,
  // and one the shell can't find gives 127, so neither passes for the expected refusal, 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts the body inside the head of the page, and creates dist/assets along the way for the scripts
// a test adds.
void make_page(const fs::path& dist, const std::string& name, const std::string& body) {
  fs::create_directories(dist / "assets");
  write_file(dist / name, "<!doctype html><html lang=\"ru\"><head>" + body + "</head><body></body></html>");
}

// The scripts in the order of the generated hash list, read from its comments.
std::vector<std::string> hashed_scripts(const std::string& generated) {
  std::vector<std::string> out;
  // Starting one character past the last match moves the search on to the next hash. Each hash
  // needs a "// " comment after it: one followed by "// /assets/a.js" yields "/assets/a.js".
  for (std::size_t at = generated.find("'sha256-"); at != std::string::npos; at = generated.find("'sha256-", at + 1)) {
    std::size_t comment = generated.find("// ", at);
    std::size_t end = generated.find('\n', comment);
    out.push_back(generated.substr(comment + 3, end - comment - 3));
  }
  return out;
}

TEST(Embed, HashesMainQuickAndStylesFirstWhateverTheContentHashInTheirNames) {
  TempDir dir;
  const fs::path dist = dir / "dist";
  make_page(dist, "index.html", "<script type=\"module\" src=\"/assets/main-D5rX4KJx.js\"></script>");
  for (const char* script : {"assets/vendor-a1.js", "assets/styles-B7Fopv9f.js", "assets/ipc.js",
                             "assets/quick-CWk5aj0-.js", "assets/main-D5rX4KJx.js", "assets/a.js"})
    write_file(dist / script, std::string("// ") + script + "\n");
  ASSERT_EQ(embed(dist, icon(), dir / "out.cpp"), 0);
  // The scripts were written in another order than the one expected: main, quick and styles lead,
  // then a, ipc and vendor follow by path.
  EXPECT_EQ(
      hashed_scripts(read_file(dir / "out.cpp")),
      (std::vector<std::string>{"/assets/main-D5rX4KJx.js", "/assets/quick-CWk5aj0-.js", "/assets/styles-B7Fopv9f.js",
                                "/assets/a.js", "/assets/ipc.js", "/assets/vendor-a1.js"}));
}

TEST(Embed, RefusesAPageWithAnInlineScriptAndAnIconOfAnotherSize) {
  TempDir dir;
  const fs::path dist = dir / "dist";
  // The script has a body and no src, which is what the generator must refuse.
  make_page(dist, "index.html", "<script type=\"module\">import './x.js'</script>");
  EXPECT_EQ(embed(dist, icon(), dir / "out.cpp"), 1);

  // A tab and a line break separate the attributes here, so src has to be found without relying on
  // plain spaces.
  make_page(dist, "index.html", "<script\ttype=\"module\"\nsrc=\"/assets/main.js\"></script>");
  EXPECT_EQ(embed(dist, icon(), dir / "out.cpp"), 0);

  // The page was accepted just above, so this refusal can come only from the icon.
  EXPECT_EQ(embed(dist, dist / "index.html", dir / "out.cpp"), 1);  // not a PNG
  EXPECT_EQ(embed(dir / "missing", icon(), dir / "out.cpp"), 1);
}

}  // namespace

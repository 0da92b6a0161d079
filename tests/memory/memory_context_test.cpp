// The memory text for the model and the managed block in the instruction file.
#include "memory/claude_link.hpp"
#include "memory/memory.hpp"
#include "memory/memory_context.hpp"

#include "datadir/data_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

constexpr std::string_view kHeading = "Что ты помнишь о пользователе (его заметки):";

// Builds the text from notes saved through the real store. The times passed to note() are fixed
// numbers, so the newest-first order doesn't depend on the clock.
class MemoryContext : public ::testing::Test {
 protected:
  TempDir m_dir;
  Memory m_memory{m_dir.path()};

  // The ASSERT leaves just this helper, not the calling test, so a failed save is reported here
  // and the caller carries on.
  void note(std::string title, std::string text, std::int64_t now, std::string description = "") {
    auto saved = memory_save_note(m_memory, {std::nullopt, std::move(title), std::move(description), {}, std::move(text)}, now);
    ASSERT_TRUE(saved) << saved.error();
  }
};

TEST_F(MemoryContext, NothingGivesNoText) {
  EXPECT_EQ(memory_context(m_memory, true), std::nullopt);
  // Each part is trimmed and a part left empty is dropped, so no stray separator appears. Two
  // remaining parts are joined by one blank line.
  EXPECT_EQ(join_system_parts(std::nullopt, "  sys \n"), "sys");
  EXPECT_EQ(join_system_parts(std::nullopt, " \n"), std::nullopt);
  EXPECT_EQ(join_system_parts(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(join_system_parts("mem", " sys "), "mem\n\nsys");
  EXPECT_EQ(join_system_parts("mem", std::nullopt), "mem");
}

TEST_F(MemoryContext, AboutThenHeadingAndNoteLines) {
  // A note line shows the description when there is one. "Two" has none, so its text is used, with
  // the line breaks folded into single spaces to keep one note on one line.
  note("Title", "", 100, "prefers short answers");
  note("Two", "line one\n\nline two", 200);
  EXPECT_EQ(memory_context(m_memory, true), fmt::format("{}\n- Two: line one line two\n- Title: prefers short answers", kHeading));
  ASSERT_TRUE(save_about_file(m_memory, "\n  About me  \n"));
  EXPECT_EQ(memory_context(m_memory, true),
            fmt::format("About me\n\n{}\n- Two: line one line two\n- Title: prefers short answers", kHeading));
  // With false the notes and their heading are left out, but the about-me text stays.
  EXPECT_EQ(memory_context(m_memory, false), "About me");
}

TEST_F(MemoryContext, BudgetOf16384Bytes) {
  // About-me alone is cut at a character boundary, and then no note line fits.
  std::string about = "a";
  // One byte, then 9999 letters of two bytes, then one byte. Letters start at odd offsets, so a
  // cut at 16384 would split one; the text steps back to 16383, which is "a" plus 8191 whole
  // letters. The single byte left over can't hold the heading either.
  for (int i = 0; i < 9999; ++i) about += "ж";
  about += "b";  // 20 000 bytes
  ASSERT_TRUE(save_about_file(m_memory, about));
  note("Short", "x", 100);
  auto text = memory_context(m_memory, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 16383u);
  EXPECT_EQ(*text, about.substr(0, 16383));

  // Notes newest first until the next line would pass the budget; a later short one is not added.
  ASSERT_TRUE(save_about_file(m_memory, "me"));
  // Clears the notes and their index together. The about-me text lives one level up, in CLAUDE.md,
  // and survives.
  fs::remove_all(m_dir / "memory");
  note("Small", "s", 100);
  // "Bigger" is newest and goes in first with its 8000 bytes. Another 9000 from "Big" would make
  // 17000, over 16384, so the walk stops there and "Small" is left out although it would fit.
  note("Big", std::string(9000, 'b'), 200);
  note("Bigger", std::string(8000, 'c'), 300);
  text = memory_context(m_memory, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fmt::format("me\n\n{}\n- Bigger: {}", kHeading, std::string(8000, 'c')));
  EXPECT_LE(text->size(), 16384u);
}

// Works on an instruction file under a temporary home. The data folder lies inside that home,
// which is why the expected imports are written with "~/" and not as absolute paths.
class ClaudeLink : public ::testing::Test {
 protected:
  TempDir m_dir;
  VelmoHome m_home{m_dir / "home" / ".velmo", m_dir / "home"};
  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};

  fs::path target() const { return m_dir / "home" / ".claude" / "CLAUDE.md"; }
  std::string block() const {
    return "<!-- velmo:begin -->\n@~/.velmo/CLAUDE.md\n@~/.velmo/memory/MEMORY.md\n<!-- velmo:end -->";
  }
  // The result is the state after the call and equals the request even when nothing had to be
  // written.
  void link(bool enable) {
    auto linked = claude_link(m_home, enable);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(*linked, enable);
  }
  // Checks the reported path on each call too. The status is tested again before it is read, since
  // EXPECT doesn't stop the function and reading a failed result would be undefined.
  bool linked() {
    auto status = claude_link_status(m_home);
    EXPECT_TRUE(status) << status.error();
    if (status) {
      EXPECT_EQ(status->path, target().string());
    }
    return status && status->linked;
  }
};

TEST_F(ClaudeLink, LinkAndUnlink) {
  EXPECT_FALSE(linked());
  link(true);  // the file and its folder are created
  EXPECT_EQ(read_file(target()), block() + "\n");
  EXPECT_TRUE(linked());

  write_file(target(), "abc");
  link(true);
  // The text had no final line break: one is added, then an empty line, then the block.
  EXPECT_EQ(read_file(target()), "abc\n\n" + block() + "\n");
  const auto written = fs::last_write_time(target());
  // Moving the time back an hour makes a rewrite visible at once. Without it, a second write
  // within the file system's time resolution could go unnoticed.
  fs::last_write_time(target(), written - std::chrono::hours(1));
  link(true);  // linking twice writes once
  EXPECT_EQ(fs::last_write_time(target()), written - std::chrono::hours(1));
  link(false);
  // Unlinking also takes the empty line that linking put before the block. The line break added
  // after "abc" stays.
  EXPECT_EQ(read_file(target()), "abc\n");
  link(false);  // no block: nothing written
  EXPECT_EQ(read_file(target()), "abc\n");
  EXPECT_FALSE(linked());
}

TEST_F(ClaudeLink, BlocksFoundInTheMiddleStaleOrWithCrLf) {
  fs::create_directories(target().parent_path());
  std::string crlf = block();
  // The insert pushes the line feed to at + 1, so the search resumes at at + 2. Starting any
  // earlier would find the same line feed again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // CR LF endings and spaces after the end marker still count as the current block, so the
  // unchanged time below proves that nothing was rewritten.
  write_file(target(), "top\n" + crlf + "  \r\nend\n");
  fs::last_write_time(target(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(target());
  link(true);
  EXPECT_EQ(fs::last_write_time(target()), before);

  // A block with old content is replaced where it stands, not appended. Whole lines are replaced,
  // so the "x" and "y" sharing a line with the markers go too.
  write_file(target(), "top\nx <!-- velmo:begin -->\n@old\n<!-- velmo:end --> y\nend\n");
  link(true);
  EXPECT_EQ(read_file(target()), "top\n" + block() + "\nend\n");
  link(false);
  // The block's closing line break goes with it, so "top" and "end" become neighbours with no gap.
  EXPECT_EQ(read_file(target()), "top\nend\n");

  // A lone begin marker is no block: a fresh one goes after the text.
  write_file(target(), "<!-- velmo:begin -->\n");
  EXPECT_FALSE(linked());
  link(true);
  EXPECT_EQ(read_file(target()), "<!-- velmo:begin -->\n\n" + block() + "\n");
}

TEST_F(ClaudeLink, ALinkStaysALinkWithItsMode) {
  const fs::path real = m_dir / "dotfiles" / "CLAUDE.md";
  fs::create_directories(real.parent_path());
  fs::create_directories(target().parent_path());
  write_file(real, "mine\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The instruction file is a link into another folder. Writing must go through to the real file:
  // replacing the path itself would turn the link into a plain file and leave the real one without
  // the block.
  fs::create_symlink(real, target());
  link(true);
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(real), "mine\n\n" + block() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // Mode 0640 differs from the 0600 given to note files, so the mode must come from the existing
  // file and not from a default for new ones.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ClaudeLink, PathsFromTheEnvironmentAndOutsideTheHome) {
  {
    // An empty variable counts as unset: the target is still the one under the home.
    ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    auto paths = instruction_file_paths(m_home);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->target, target());
  }
  ScopedEnv config("CLAUDE_CONFIG_DIR", (m_dir / "conf").c_str());
  // This data folder is beside the home, not in it, so "~/" can't express it and the imports carry
  // absolute paths.
  VelmoHome outside{m_dir / "data", m_dir / "home"};
  auto paths = instruction_file_paths(outside);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->target, m_dir / "conf" / "CLAUDE.md");
  EXPECT_EQ(paths->about_import, "@" + (m_dir / "data" / "CLAUDE.md").string());
  EXPECT_EQ(paths->index_import, "@" + (m_dir / "data" / "memory" / "MEMORY.md").string());

  VelmoHome homeless{m_dir / "data", std::nullopt};
  // The variable is still set here, so the target can be found without a home. Once it is unset
  // below, nothing is left to build the path from and the call fails.
  EXPECT_TRUE(instruction_file_paths(homeless));
  ScopedEnv unset("CLAUDE_CONFIG_DIR", nullptr);
  auto none = instruction_file_paths(homeless);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "не найдена домашняя папка");
}

TEST_F(ClaudeLink, UnreadableTarget) {
  fs::create_directories(target().parent_path());
  // The byte 0xFF can't occur in UTF-8. The call must fail before writing, so the user's file
  // keeps its bytes.
  write_file(target(), "\xFF");
  auto linked = claude_link(m_home, true);
  ASSERT_FALSE(linked);
  // The text after the colon is the cause and isn't pinned; it is printed on failure.
  EXPECT_TRUE(linked.error().starts_with("не удалось прочитать " + target().string() + ": ")) << linked.error();
  EXPECT_EQ(read_file(target()), "\xFF");
}

}  // namespace
}  // namespace velmo

/*
 * Sends fs_open and fs_reveal to a started program whose opener records its calls. The tests check
 * both sides: the answer the caller gets, and the list of paths that reached the opener, with
 * whether each was to be opened or only shown. A refused request must leave that list unchanged.
 */
#include "startup/startup_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace workspace_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using desktop::headless::RecordingOpener;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using Kind = RecordingOpener::Call::Kind;

// GoogleTest builds a new fixture for each test, so each one starts with its own program, its own
// folder and no recorded calls.
class FileOpening : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a program that did not
  // start.
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  RecordingOpener& opener() { return m_program.backend().opener(); }
  desktop::Answer call(const std::string& command, const fs::path& path) {
    return m_program.call(command, {{"path", path.string()}});
  }

  StartedProgram m_program;
  TempDir m_dir;
};

TEST_F(FileOpening, ARemotePathIsRefusedWithItsText) {
  // The paths pass through fs::path, which keeps the text as given, so the double slash of the
  // scheme reaches the command intact.
  for (const char* path : {"ssh://h/x", "docker://box/srv/app", "wsl://Ubuntu/home/u"}) {
    auto opened = call("fs_open", path);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.value, "файл на сервере — откройте его в терминале проекта") << path;
    auto revealed = call("fs_reveal", path);
    EXPECT_FALSE(revealed.ok);
    EXPECT_EQ(revealed.value, "папка на сервере — в файловом менеджере её не показать") << path;
  }
  // The refusal comes before the opener is asked at all.
  EXPECT_TRUE(opener().calls().empty());
}

// Opening must never start a program: what could run is only shown.
TEST_F(FileOpening, OpensDocumentsAndRevealsWhatCouldRun) {
  const fs::path notes = m_dir / "notes.txt";
  const fs::path run = m_dir / "run.sh";
  const fs::path script = m_dir / "tool";
  const fs::path entry = m_dir / "app.desktop";
  write_file(notes, "plain text\n");
  write_file(run, "echo hi\n");
  // The run bit is set on this file alone. "tool" is recognised by its "#!" line and the last one
  // as a desktop entry.
  ASSERT_EQ(::chmod(run.c_str(), 0744), 0);
  write_file(script, "#!/bin/sh\necho hi\n");
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=sh -c 'echo hi'\n");
  fs::create_directories(m_dir / "folder");
  fs::create_symlink(run, m_dir / "link-to-run");

  for (const fs::path& path : {notes, run, script, entry, m_dir / "folder", m_dir / "link-to-run"}) {
    auto answer = call("fs_open", path);
    EXPECT_TRUE(answer.ok) << path << ": " << answer.value;
    // Success carries no value, whether the path was opened or only revealed, so the caller cannot
    // tell the two apart from the answer.
    EXPECT_EQ(answer.value, nullptr);
  }
  // The list is compared in call order. The last entry is run.sh and not the link: the link is
  // followed first and its target is judged, so a link cannot hide something that could run.
  EXPECT_EQ(opener().calls(), (std::vector<RecordingOpener::Call>{{Kind::path, notes.string()},
                                                                  {Kind::reveal, run.string()},
                                                                  {Kind::reveal, script.string()},
                                                                  {Kind::reveal, entry.string()},
                                                                  {Kind::path, (m_dir / "folder").string()},
                                                                  {Kind::reveal, run.string()}}));
}

TEST_F(FileOpening, RevealShowsTheResolvedPathAndPassesOnFailures) {
  const fs::path notes = m_dir / "notes.txt";
  write_file(notes, "text");
  fs::create_symlink(notes, m_dir / "link");
  fs::create_directories(m_dir / "sub");
  // Needs both steps of resolving: "sub/.." falls away and the link is followed, which leaves
  // notes.txt.
  EXPECT_TRUE(call("fs_reveal", m_dir / "sub/../link").ok);
  EXPECT_EQ(opener().calls(), (std::vector<RecordingOpener::Call>{{Kind::reveal, notes.string()}}));

  auto missing = call("fs_reveal", m_dir / "missing.txt");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "No such file or directory");
  // Still the one call from above: a path that cannot be resolved never reaches the opener.
  EXPECT_EQ(opener().calls().size(), 1u);

  // From here on the opener fails, and its text must come back to the caller unchanged.
  opener().fail_with("no program for this type");
  auto failed = call("fs_open", notes);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no program for this type");
}

}  // namespace
}  // namespace workspace_commands_test

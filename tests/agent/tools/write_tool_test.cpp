#include "agent/tools/write_tool.hpp"

#include "agent/tools/change_record.hpp"
#include "agent/tools/file_stamps.hpp"
#include "storage/sha256.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "runtime/process.hpp"
#include "file_tool_project.hpp"
#include "line_texts.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using velmo::tools::testing::line_texts;
using velmo::tools::testing::shown_line_texts;

class WriteToolTest : public velmo::tools::testing::FileToolProject {
 protected:
  // Content is taken as JSON so that a test can pass a value of the wrong type. A null leaves the
  // field out of the input altogether.
  ToolOutput write(const std::string& name, json content) {
    json input{{"file_path", name}};
    if (!content.is_null()) input["content"] = std::move(content);
    return write_tool_call(input, files, stamps, &note);
  }
};

TEST_F(WriteToolTest, NewFileInAMissingFolderIsCreated) {
  ToolOutput output = write("notes/new/notes.txt", line_texts(1, 15));
  ASSERT_FALSE(output.is_error) << output.text;
  // All 15 lines are written, but the excerpt stops after 12.
  EXPECT_EQ(output.text, fmt::format("Создан файл {}\n{}", path("notes/new/notes.txt"), shown_line_texts(1, 12)));
  EXPECT_EQ(read_file(root / "notes/new/notes.txt"), line_texts(1, 15));
  EXPECT_EQ(output.meta["created"], true);
  EXPECT_EQ(output.meta["added"], 15);
  // A null "before" inside an undo object says that there was no file before the write. That
  // differs from a null undo, where nothing can be taken back.
  EXPECT_EQ(output.meta["undo"]["before"], nullptr);
  EXPECT_TRUE(stamps.find(root / "notes/new/notes.txt").has_value());
}

TEST_F(WriteToolTest, ExistingFileIsReplacedOnlyAfterARead) {
  // The file is put on disk behind the tool's back, so no stamp exists for it and the first write
  // must be refused.
  write_file(root / "a.txt", "old\n");
  ToolOutput refused = write("a.txt", "new\n");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, fmt::format("сначала прочитайте {} инструментом Read — менять файл, не видя его, нельзя", path("a.txt")));
  EXPECT_EQ(read_file(root / "a.txt"), "old\n");

  read("a.txt");
  ToolOutput first = write("a.txt", "new\n");
  EXPECT_EQ(first.text, fmt::format("Изменён файл {}\n     1\tnew\n", path("a.txt")));
  EXPECT_EQ(first.meta["created"], false);
  EXPECT_EQ(first.meta["diff"], fmt::format("--- {0}\n+++ {0}\n@@ -1 +1 @@\n-old\n+new", path("a.txt")));
  ToolOutput second = write("a.txt", "newer\n");  // the first write left its stamp
  EXPECT_FALSE(second.is_error) << second.text;
  EXPECT_EQ(read_file(root / "a.txt"), "newer\n");

  // Only the file's times change here, not its bytes or its size. A different modification time is
  // enough to make the stamp stale.
  timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(write("a.txt", "x").text, fmt::format("{} изменился после чтения — прочитайте его снова", path("a.txt")));
  EXPECT_EQ(read_file(root / "a.txt"), "newer\n");
}

TEST_F(WriteToolTest, CrlfFilesKeepTheirLineEnds) {
  // Both files mix their line ends: two of one kind, then one of the other. The new text takes the
  // kind that the old file starts with and uses more often.
  write_file(root / "win.txt", "a\r\nb\r\nc\n");
  write_file(root / "unix.txt", "a\nb\nc\r\n");
  read("win.txt");
  read("unix.txt");
  // The \r\n already present after y must stay as it is and not become \r\r\n. The last line has
  // no line end and gets none.
  EXPECT_FALSE(write("win.txt", "x\ny\r\nz").is_error);
  EXPECT_FALSE(write("unix.txt", "x\ny\n").is_error);
  EXPECT_EQ(read_file(root / "win.txt"), "x\r\ny\r\nz");
  EXPECT_EQ(read_file(root / "unix.txt"), "x\ny\n");
}

TEST_F(WriteToolTest, ContentMustBeAString) {
  write_file(root / "full.txt", "text\n");
  read("full.txt");
  // A missing field and a number get the same message, and neither touches the file.
  EXPECT_EQ(write("full.txt", nullptr).text, "не задано поле «content»");
  EXPECT_EQ(write("full.txt", 5).text, "не задано поле «content»");
  // An empty string is valid content, unlike a missing one. It empties the file, and the answer is
  // the heading with no lines under it.
  ToolOutput emptied = write("full.txt", "");
  EXPECT_FALSE(emptied.is_error);
  EXPECT_EQ(emptied.text, fmt::format("Изменён файл {}\n", path("full.txt")));
  EXPECT_EQ(read_file(root / "full.txt"), "");
  EXPECT_EQ(write_tool_call({{"content", "x"}}, files, stamps).text, "не задано поле «path»");
}

TEST_F(WriteToolTest, SlidesPdfsAndFoldersAreRefused) {
  // Neither file exists, so the name alone decides, and the extension counts in any case. The
  // first element is spelled as std::pair because the type of the list is deduced from it.
  for (auto [name, kind] : {std::pair{"slides.pptx", "PPTX"}, {"paper.PDF", "PDF"}})
    EXPECT_EQ(write(name, "x").text,
              fmt::format("{} — документ {}: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через "
                          "Write, либо командой (Python: python-pptx; pandoc)",
                          path(name), kind));
  fs::create_directories(root / "folder");
  EXPECT_EQ(write("folder", "x").text, fmt::format("{} — это папка", path("folder")));
}

TEST_F(WriteToolTest, UndoKeepsOldContentsUpTo256KiB) {
  // The limit is 262144 bytes: 200000 lies under it and 300000 over it.
  write_file(root / "small.txt", std::string(200000, 's'));
  write_file(root / "large.txt", std::string(300000, 'l'));
  read("small.txt");
  read("large.txt");
  ToolOutput small = write("small.txt", "short\n");
  // The fixture's note starts with the id toolu_1. A new id for the second call would give it away
  // if the large file were recorded too.
  note.tool_use_id = "toolu_2";
  ToolOutput large = write("large.txt", "short\n");
  EXPECT_EQ(small.meta["undo"]["before"], std::string(200000, 's'));
  // Contents over the limit cost only the undo; the write itself still goes through.
  EXPECT_EQ(large.meta["undo"], nullptr);
  EXPECT_EQ(read_file(root / "large.txt"), "short\n");
  // The record holds the small file's old bytes under its call's id, and nothing of the large one.
  auto recorded = load_changes(note.record);
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ(recorded->size(), 1u);
  // The record keeps the project root in canonical form and the file's path relative to it. The
  // hash is that of the new contents, the old bytes being stored whole.
  EXPECT_EQ((*recorded)[0], (RecordedChange{"toolu_1", fs::canonical(root), "small.txt", std::string(200000, 's'),
                                            sha256_hex("short\n")}));

  // The system's sha256sum gives a hash that does not depend on the project's own sha256_hex. Its
  // output starts with 64 hex digits, followed by the file's name.
  auto sum = rt::run_collect({.argv = {"sha256sum", path("small.txt")}, .stdout_mode = rt::Stdio::pipe}, {},
                             {.time_limit = std::chrono::seconds(30)});
  ASSERT_TRUE(sum && sum->status.success());
  EXPECT_EQ(small.meta["undo"]["afterHash"], sum->out.substr(0, 64));
  // The keys come in a fixed order and not sorted, in which case "added" would be first.
  EXPECT_EQ(std::string(small.meta.begin().key()), "path");
  std::vector<std::string> keys;
  for (auto it = small.meta.begin(); it != small.meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "created", "added", "removed", "diff", "clipped", "undo"}));
}

TEST_F(WriteToolTest, AFileOutsideTheProjectIsWrittenButNotRecordedForUndo) {
  // Outside by its path, and through a link inside the project that leads out of it.
  write_file(dir / "outside/linked.txt", "old\n");
  // The link's own path lies inside the project and only its target is outside, so comparing the
  // unresolved path with the root would not be enough.
  fs::create_symlink(dir / "outside/linked.txt", root / "link.txt");
  read("link.txt");
  ToolOutput by_path = write("../outside/new.txt", "new\n");
  ToolOutput by_link = write("link.txt", "new\n");
  ASSERT_FALSE(by_path.is_error) << by_path.text;
  ASSERT_FALSE(by_link.is_error) << by_link.text;
  // The write goes through the link to its target.
  EXPECT_EQ(read_file(dir / "outside/linked.txt"), "new\n");
  EXPECT_EQ(by_path.meta["undo"], nullptr);
  EXPECT_EQ(by_link.meta["undo"], nullptr);
  // With no undo for either write, the record file is not even created.
  EXPECT_FALSE(fs::exists(note.record));
}

TEST_F(WriteToolTest, ExcerptStartsThreeLinesBeforeTheFirstChange) {
  std::string text = line_texts(1, 100);
  write_file(root / "hundred.txt", text);
  read("hundred.txt");
  text.replace(text.find("line 40\n"), 8, "line 40 changed\n");
  ToolOutput output = write("hundred.txt", text);
  // The first changed line is 40, so the excerpt starts at 40 - 3 = 37 and its 12 lines end at 48.
  std::string expected = shown_line_texts(37, 39) + "    40\tline 40 changed\n" + shown_line_texts(41, 48);
  EXPECT_EQ(output.text, fmt::format("Изменён файл {}\n{}", path("hundred.txt"), expected));

  write_file(root / "crlf.txt", line_texts(1, 5, "\r\n"));
  read("crlf.txt");
  output = write("crlf.txt", line_texts(1, 4) + "five\n");  // made CRLF; lines 1 to 4 still equal
  EXPECT_EQ(output.text, fmt::format("Изменён файл {}\n{}     5\tfive\n", path("crlf.txt"), shown_line_texts(2, 4)));
}

TEST_F(WriteToolTest, ReplacedFileThatWasNotTextIsNeverCalledCreated) {
  // A change whose old text could not be read still replaces an existing file.
  write_file(root / "data.txt", "abc");
  // The change is filled in by hand and given straight to run_write_tool, with no old text set.
  // The heading and "created" must follow the existed flag and not the lack of old text.
  FileChange change;
  change.path = root / "data.txt";
  change.new_text = "new\n";
  change.existed = true;
  ToolOutput output = run_write_tool(change, files, stamps);
  EXPECT_TRUE(output.text.starts_with("Изменён файл")) << output.text;
  EXPECT_EQ(output.meta["created"], false);
}

// A project on another machine, played by a folder on this one.
class RemoteLookingFiles final : public ProjectFiles {
 public:
  explicit RemoteLookingFiles(fs::path root) : m_local(std::move(root)) {}
  std::optional<fs::path> resolve(std::string_view argument) const override { return m_local.resolve(argument); }
  bool contains(const fs::path& path) const override { return m_local.contains(path); }
  // This is the one answer that differs from the local files; the other methods pass straight
  // through. Whatever the tools do differently with this class therefore follows from is_local().
  bool is_local() const override { return false; }
  rt::Task<FileStatResult> stat(fs::path path) const override { return m_local.stat(std::move(path)); }
  rt::Task<FileBytesResult> read(fs::path path) const override { return m_local.read(std::move(path)); }
  rt::Task<void> write(fs::path path, std::string bytes) const override {
    return m_local.write(std::move(path), std::move(bytes));
  }

 private:
  LocalProjectFiles m_local;
};

TEST_F(WriteToolTest, RemoteProjectsHaveNoUndoAndNoMissingPathHint) {
  RemoteLookingFiles remote(root);
  write_file(root / "main.cpp", "int main() {}\n");
  ToolOutput written = write_tool_call({{"file_path", "new.txt"}, {"content", "x\n"}}, remote, stamps, &note);
  ASSERT_FALSE(written.is_error) << written.text;
  EXPECT_EQ(written.meta["undo"], nullptr);
  // The note is passed as for a local write, yet nothing is recorded.
  EXPECT_FALSE(fs::exists(note.record));
  // The name is a near miss of main.cpp. For a remote project the answer is the bare message; the
  // same read of the local files below must say something more.
  ToolOutput missing = read_tool_call({{"file_path", "mian.cpp"}}, ReadContext{remote, stamps, false, dir / "att"}, {});
  EXPECT_EQ(missing.text, fmt::format("файла нет: {}", path("mian.cpp")));
  ToolOutput local_missing = read_tool_call({{"file_path", "mian.cpp"}}, ReadContext{files, stamps, false, dir / "att"}, {});
  EXPECT_NE(local_missing.text, missing.text);
}

}  // namespace
}  // namespace velmo::tools

/*
 * Runs the Edit tool on real files in a temporary project and checks both its answer and the bytes
 * left on disk. The fixture passes the same files and stamps to the tools, so a read made by one
 * call is known to a later write, and `seen` sets up a file that has been read. Successful edits
 * are checked for their content and undo data, refusals for their exact message and an untouched
 * file. The later tests turn to the file itself: encoding, size, a read-only folder, mode, group,
 * attributes and hard links. Some of these depend on the user running the test, so they switch
 * user or skip what cannot be set up.
 */
#include "agent/tools/edit_tool.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "storage/sha256.hpp"
#include "file_tool_project.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace edit_tool_test {

using namespace velmo::tools;
using velmo::sha256_hex;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Short forms of the tool calls on top of the shared project, so that a test names only the file
// and the strings.
class EditToolTest : public velmo::tools::testing::FileToolProject {
 protected:
  ToolOutput edit(json input) { return edit_tool_call(input, files, stamps, &note); }
  // A null old_string or new_string leaves the field out, which differs from an empty string, and
  // any other JSON value is passed on as it is. That is how the refusal table sends a missing
  // field or the number 5.
  ToolOutput edit(const std::string& name, json old_string, json new_string, bool replace_all = false) {
    json input{{"file_path", name}};
    if (!old_string.is_null()) input["old_string"] = std::move(old_string);
    if (!new_string.is_null()) input["new_string"] = std::move(new_string);
    if (replace_all) input["replace_all"] = true;
    return edit(std::move(input));
  }
  // A file the model has read.
  void seen(const std::string& name, const std::string& text) {
    // The file must be written before it is read, as the read is what records its state in
    // `stamps`.
    write_file(root / name, text);
    read(name);
  }
};

TEST_F(EditToolTest, ReplacesWhatTheModelCopied) {
  struct Case {
    const char* name;
    std::string text, old_string, new_string;
    bool replace_all;
    std::string after;
  };
  // Line feeds in new_string take on the file's CRLF, so "one\ntwo" is stored as "one\r\ntwo".
  // Read's prefixes are taken off both strings when both have them, and a new_string without them
  // is used as it is.
  const Case cases[] = {
      {"LF old_string in a CRLF file, which keeps CRLF", "alpha\r\nbeta\r\ngamma\r\n", "alpha\nbeta", "one\ntwo", false,
       "one\r\ntwo\r\ngamma\r\n"},
      {"trailing blanks matched leniently, the whole line replaced", "keep\nfoo bar\nnext\n", "foo bar   ", "baz",
       false, "keep\nbaz\nnext\n"},
      {"replace_all replaces both", "x = 1;\ny = 2;\nx = 1;\n", "x = 1;", "x = 3;", true, "x = 3;\ny = 2;\nx = 3;\n"},
      {"Read's prefixes taken off", "a\nb\nc\nd\ne\nf\nfoo\n", "     7\tfoo", "     7\tbar", false,
       "a\nb\nc\nd\ne\nf\nbar\n"},
      {"Read's prefixes in a CRLF file", "first\r\nsecond\r\nthird\r\n", "     2\tsecond\n     3\tthird\n",
       "     2\t2nd\n     3\t3rd\n", false, "first\r\n2nd\r\n3rd\r\n"},
      {"prefixes on old_string only", "head\nfoo\n", "     2\tfoo", "bar", false, "head\nbar\n"},
      {"an empty new_string deletes", "one\ntwo\nthree\n", "two\n", "", false, "one\nthree\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row reuses f.txt, so it is written and read afresh to keep the row before from showing
    // through.
    seen("f.txt", c.text);
    ToolOutput output = edit("f.txt", c.old_string, c.new_string, c.replace_all);
    ASSERT_FALSE(output.is_error) << output.text;
    EXPECT_TRUE(output.text.starts_with("Изменён файл " + path("f.txt") + "\n")) << output.text;
    EXPECT_EQ(read_file(root / "f.txt"), c.after);
    EXPECT_EQ(output.meta["created"], false);
    // The undo data holds the whole former text, but only a hash of the new one.
    EXPECT_EQ(output.meta["undo"]["before"], c.text);
    EXPECT_EQ(output.meta["undo"]["afterHash"], sha256_hex(c.after));
  }
}

TEST_F(EditToolTest, RefusesWithTheMessageForEachFault) {
  seen("twice.txt", "foo\nfoo\n");
  seen("blanks.txt", "foo \nfoo\t\n");
  seen("lines.txt", "a\nb\nc\nd\ne\nf\nfoo\nbar\nbaz\n");
  seen("indent.txt", "    foo\n    bar\n");
  seen("empty.txt", "");
  // The length is given because the first byte is zero; without it the string would end there and
  // the file would be empty.
  write_file(root / "bin.dat", std::string("\0\1\2", 3));
  fs::create_directories(root / "folder");
  // Stands here only as a neighbour for the missing config.toml, whose refusal suggests files with
  // similar names.
  write_file(root / "config.yaml", "a: 1\n");
  const std::string refused_prefixes = edit("lines.txt", "     7\tfoo\n     9\tbar\n     8\tbaz", "x").text;

  // Holds the finished output, not the arguments: the calls run while the table is being filled,
  // and the loop only compares.
  struct Case {
    const char* name;
    ToolOutput output;
    std::string message;
  };
  // The calls share their files, which works because a refused edit changes nothing; the reads
  // after the loop confirm it for two of them.
  const Case cases[] = {
      {"two occurrences", edit("twice.txt", "foo", "bar"),
       "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
      {"two occurrences ignoring blanks", edit("blanks.txt", "foo  ", "bar"),
       "old_string встречается 2 раз (без учёта пробелов в концах строк) — добавьте окружающий текст, чтобы вхождение "
       "было одно, или replace_all: true"},
      {"no new_string", edit("twice.txt", "foo", nullptr),
       "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы удалить old_string, "
       "передайте пустую строку: \"new_string\": \"\""},
      {"no old_string", edit("twice.txt", nullptr, "x"), "не задано поле «old_string»"},
      {"old_string not a string", edit("twice.txt", 5, "x"), "не задано поле «old_string»"},
      {"equal strings", edit("twice.txt", "foo", "foo"), "old_string и new_string совпадают — менять нечего"},
      {"empty old_string", edit("twice.txt", "", "x"),
       "old_string пуст — укажите точный кусок текста, который нужно заменить"},
      {"no path", edit(json{{"old_string", "a"}, {"new_string", "b"}}), "не задано поле «path»"},
      {"a missing file", edit("config.toml", "a", "b"),
       "файла нет: " + path("config.toml") + " (новый файл создаёт Write) — рядом есть похожие: config.yaml"},
      {"a folder", edit("folder", "a", "b"), "не удалось открыть " + path("folder") + ": Is a directory"},
      {"not text", edit("bin.dat", "a", "b"), path("bin.dat") + " — не текстовый файл"},
      {"cells outside a workbook", edit(json{{"path", "twice.txt"}, {"cells", {{"B3", 42}}}}),
       "cells — только для книг Excel (.xlsx); в остальных файлах — old_string и new_string"},
      {"a presentation", edit("deck.pptx", "a", "b"),
       path("deck.pptx") +
           " — документ PPTX: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через Write, либо "
           "командой (Python: python-pptx; pandoc)"},
      {"indentation counts", edit("indent.txt", "foo \nbar", "x"),
       "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — скопируйте его из "
       "файла. Ближе всего — строки 1–2, вот как это место выглядит сейчас (номер и табуляция в начале строки — не "
       "часть текста):\n     1\t    foo\n     2\t    bar\nОтличаются только отступы: в строке 1 в файле — 4 пробела, а "
       "в old_string — без отступа."},
      {"an empty file", edit("empty.txt", "a", "b"), "old_string не найден: файл пуст — текст в него записывает Write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.output.is_error);
    EXPECT_EQ(c.output.text, c.message);
    // A refusal carries no meta, so nothing offers an undo for an edit that did not take place.
    EXPECT_TRUE(c.output.meta.is_null());
  }
  // Prefixes out of order are not Read's: the report of the closest place, from the text as sent.
  EXPECT_TRUE(refused_prefixes.starts_with("old_string не найден в файле")) << refused_prefixes;
  EXPECT_EQ(read_file(root / "twice.txt"), "foo\nfoo\n");
  EXPECT_EQ(read_file(root / "lines.txt"), "a\nb\nc\nd\ne\nf\nfoo\nbar\nbaz\n");
}

// An edit needs no earlier Read, since its old_string must match the file anyway. A Write replaces
// everything and therefore asks for one.
TEST_F(EditToolTest, AFileFoundThroughGrepIsEditedButAWriteStillAsksForARead) {
  write_file(root / "src/main.c", "int limit = 10;\n");
  // Grep is not given `stamps`, so finding the file leaves no record of it as read.
  ToolOutput found = grep_tool_call({{"pattern", "limit"}}, root, {});
  ASSERT_FALSE(found.is_error) << found.text;

  ToolOutput edited = edit("src/main.c", "limit = 10", "limit = 20");
  ASSERT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(read_file(root / "src/main.c"), "int limit = 20;\n");
  // The edit of an unread file must not record it either, or the Write below would overwrite text
  // that was never shown.
  EXPECT_FALSE(stamps.find(root / "src/main.c").has_value());

  ToolOutput written = write_tool_call({{"file_path", "src/main.c"}, {"content", "x"}}, files, stamps);
  EXPECT_TRUE(written.is_error);
  EXPECT_EQ(written.text,
            "сначала прочитайте " + path("src/main.c") + " инструментом Read — менять файл, не видя его, нельзя");

  // After a Read the file's new time is recorded by the edit, so a Write goes through without another.
  seen("notes.txt", "a\n");
  ASSERT_FALSE(edit("notes.txt", "a", "b").is_error);
  EXPECT_TRUE(stamps.find(root / "notes.txt").has_value());
  EXPECT_FALSE(write_tool_call({{"file_path", "notes.txt"}, {"content", "c\n"}}, files, stamps).is_error);
}

TEST_F(EditToolTest, KeepsEveryByteOutsideTheEditAndRefusesWhatIsNotUtf8) {
  // The three bytes of U+FEFF in UTF-8, spelled out so that they can be seen in the source.
  const std::string bom = "\xEF\xBB\xBF";
  // A byte-order mark, CRLF line ends and text in several scripts around the edit stay as they are.
  seen("marked.txt", bom + "héllo\r\nworld\r\nпривет\r\n");
  ToolOutput edited = edit("marked.txt", "world", "мир");
  ASSERT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(read_file(root / "marked.txt"), bom + "héllo\r\nмир\r\nпривет\r\n");

  // Latin-1 bytes elsewhere in the file would have become U+FFFD: refused, untouched.
  for (const std::string& text : {bom + "caf\xE9\nworld\n", std::string("caf\xE9\nworld\n")}) {
    // 0xE9 followed by a line feed is not valid UTF-8. It is tried with and without the byte-order
    // mark, as a mark in front does not make the rest valid.
    seen("latin1.txt", text);
    ToolOutput refused = edit("latin1.txt", "world", "мир");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "файл не в UTF-8: правка изменила бы другие байты");
    EXPECT_EQ(read_file(root / "latin1.txt"), text);
  }
}

TEST_F(EditToolTest, BothFileToolsRefuseAFileOver256MiB) {
  // Sparse: nothing is stored, and nothing is read before the refusal.
  write_file(root / "huge.log", "start\n");
  // One byte over the limit: 256 << 20 is 268435456. The std::uintmax_t keeps the shift from being
  // done in int.
  fs::resize_file(root / "huge.log", (std::uintmax_t{256} << 20) + 1);
  const std::string message = "файл больше 256 МБ — правьте его другим способом";
  EXPECT_EQ(edit("huge.log", "start", "begin").text, message);
  // The file was never read, yet the message is the one about size, so that check comes before the
  // demand for a Read.
  EXPECT_EQ(write_tool_call({{"file_path", "huge.log"}, {"content", "x"}}, files, stamps).text, message);
  EXPECT_EQ(fs::file_size(root / "huge.log"), (std::uintmax_t{256} << 20) + 1);
}

// Runs `work` as the unprivileged user 65534 when the test runs as root (to whom no folder is
// read-only), after handing it `folders` and what is in them; as itself otherwise. Gives what
// `work` returned, or a note of what went wrong.
template <class F>
std::string as_plain_user(const std::vector<fs::path>& folders, F work) {
  // Permission bits do not stop root from writing, so under root the work needs another user to
  // mean anything.
  if (::geteuid() != 0) return work();
  for (const fs::path& folder : folders) {
    // The iterator below gives only what is inside the folder, so the folder itself is handed over
    // here.
    if (::chown(folder.c_str(), 65534, 65534) != 0) return "<chown failed>";
    // lchown changes a symbolic link itself and not the file it points to, which may lie outside
    // the folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return "<chown failed>";
  }
  // ends[0] is read by the parent and ends[1] written by the child. A string has to travel this
  // way because the child's memory, gtest's failures included, is lost to the parent when it
  // exits.
  int ends[2];
  if (::pipe(ends) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The groups must go before the user: once setuid has given up root, the process may no longer
    // change them.
    std::string said = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                           ? work()
                           : std::string("<setuid failed>");
    (void)!::write(ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  // read gives 0 only when no write end is left open, hence the close in the parent just before.
  // Reading to the end before waitpid also keeps a child with a long message from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// With mode 0555 no file can be created or renamed in the folder, so writing a new file and moving
// it into place cannot work. The existing file is still writable and has to be written directly.
TEST_F(EditToolTest, AFileInAFolderThatCannotBeWrittenIsEditedInPlace) {
  seen("locked/notes.txt", "draft\n");
  ::chmod((root / "locked").c_str(), 0555);
  // The whole temporary folder is handed over, so the other user owns the file and can reach it.
  // Ownership does not help with the folder, whose mode still denies writing to its owner.
  std::string said = as_plain_user({dir.path()}, [this] {
    ToolOutput output = edit("locked/notes.txt", "draft", "final");
    // The outcome is returned as text and checked by the parent, since a failed EXPECT in the
    // child would go unseen.
    return output.is_error ? output.text : std::string("<edited>");
  });
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(said, "<edited>");
  EXPECT_EQ(read_file(root / "locked/notes.txt"), "final\n");
}

// What stat tells about a file beyond its content, taken before and after an edit to see whether
// it is still the same file with the same rights.
struct FileIdentity {
  mode_t mode = 0;
  gid_t group = 0;
  ino_t inode = 0;
  nlink_t links = 0;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that gives one back.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return {st.st_mode & 07777, st.st_gid, st.st_ino, st.st_nlink};
}

std::optional<std::string> attribute_of(const fs::path& path, const char* name) {
  char value[256];
  // The value has no closing zero, so its length must be taken from the result. A missing
  // attribute, or one over 256 bytes, gives -1 and so no value.
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// A POSIX access list as the kernel stores it: the owner rw, user 4242 r, the group r, mask r,
// others nothing.
std::string access_list() {
  std::string acl;
  // Appends the lowest `size` bytes of the value, least significant first: put(2, 4) adds 02 00 00
  // 00.
  auto put = [&acl](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // version
  // Each entry takes 8 bytes: tag and permissions with 2 each, the id with 4. Five of them after
  // the 4-byte version make 44. Only the entry for a named user has a real id, the others carry
  // 0xFFFFFFFF. The first tuple is spelled out to fix the type for the braced ones after it.
  for (auto [tag, perm, id] : {std::tuple{0x01, 6, 0xFFFFFFFFu}, {0x02, 4, 4242u}, {0x04, 4, 0xFFFFFFFFu},
                               {0x10, 4, 0xFFFFFFFFu}, {0x20, 0, 0xFFFFFFFFu}}) {
    put(static_cast<std::uint32_t>(tag), 2);
    put(static_cast<std::uint32_t>(perm), 2);
    put(id, 4);
  }
  return acl;
}

// A file with a second name must be written in place: renaming a new file over it would leave
// elsewhere.txt with the old text. That is why its inode and its link count of 2 are checked,
// while the other two files are checked for mode, group and attributes.
TEST_F(EditToolTest, TheEditedFileKeepsItsModeGroupAttributesAndLinks) {
  seen("private.txt", "one\n");
  seen("script.sh", "echo one\n");
  ::chmod((root / "private.txt").c_str(), 0640);
  ::chmod((root / "script.sh").c_str(), 0755);
  seen("linked.txt", "one\n");
  fs::create_hard_link(root / "linked.txt", dir / "elsewhere.txt");
  const FileIdentity linked = identity_of(root / "linked.txt");

  // Another group and an attribute, where this user may set them.
  const bool other_group = ::geteuid() == 0 && ::chown((root / "private.txt").c_str(), -1, 4242) == 0;
  // Fails where the file system has no user attributes; the result is kept so that the check
  // further down runs only if the attribute was really set.
  const bool attributes = ::setxattr((root / "private.txt").c_str(), "user.origin", "mail", 4, 0) == 0;
  const std::string acl = access_list();
  const bool acls = ::setxattr((root / "script.sh").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const FileIdentity private_before = identity_of(root / "private.txt");
  // Taken after the access list is set, because setting one rewrites the mode: the group bits then
  // show the mask. The script's mode is therefore compared with this value and not with 0755.
  const FileIdentity script_before = identity_of(root / "script.sh");
  // Read once more, so that the last read comes after the changes of mode, group and attributes.
  read("private.txt");
  read("script.sh");

  for (const char* name : {"private.txt", "script.sh", "linked.txt"}) ASSERT_FALSE(edit(name, "one", "two").is_error);
  EXPECT_EQ(read_file(root / "private.txt"), "two\n");
  EXPECT_EQ(identity_of(root / "private.txt").mode, 0640u);
  EXPECT_EQ(identity_of(root / "script.sh").mode, script_before.mode);
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "two\n");
  EXPECT_EQ(identity_of(root / "linked.txt").inode, linked.inode);
  EXPECT_EQ(identity_of(root / "linked.txt").links, 2u);
  if (other_group) {
    EXPECT_EQ(identity_of(root / "private.txt").group, private_before.group);
  }
  if (attributes) {
    EXPECT_EQ(attribute_of(root / "private.txt", "user.origin"), "mail");
  }
  if (acls) {
    EXPECT_EQ(attribute_of(root / "script.sh", "system.posix_acl_access"), acl);
  }
  // Comes last, so everything that could be set up has been checked by then. The skip makes it
  // visible that the rest was not, and a check that failed earlier still counts as a failure.
  if (!other_group || !attributes || !acls)
    GTEST_SKIP() << "not every case could be set up here: another group " << other_group << ", attributes "
                 << attributes << ", access lists " << acls;
}

}  // namespace edit_tool_test

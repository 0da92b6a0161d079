// agent_undo through the velmo-call driver, after real Write and Edit calls that noted their
// changes in the chat's record, as a turn does.
#include "agent/tools/change_record.hpp"
#include "agent/tools/edit_tool.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "storage/sha256.hpp"
#include "agent/tools/write_tool.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>

namespace undo_command_test {

using namespace velmo::tools;
using velmo::sha256_hex;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

class UndoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }

  ToolOutput read(const std::string& name) {
    return read_tool_call({{"file_path", name}}, ReadContext{files, stamps, false, dir / "att"}, {});
  }
  // A tool call of the chat "chat" with the id `id`; fails the test when the tool does.
  void write(const std::string& id, const std::string& name, const std::string& content) {
    ChangeNote note{record(), id};
    ToolOutput output = write_tool_call({{"file_path", name}, {"content", content}}, files, stamps, &note);
    EXPECT_FALSE(output.is_error) << output.text;
    EXPECT_FALSE(output.meta["undo"].is_null()) << name;
  }
  void edit(const std::string& id, const std::string& name, const std::string& old_string,
            const std::string& new_string) {
    ChangeNote note{record(), id};
    ToolOutput output = edit_tool_call({{"file_path", name}, {"old_string", old_string}, {"new_string", new_string}},
                                       files, stamps, &note);
    EXPECT_FALSE(output.is_error) << output.text;
    EXPECT_FALSE(output.meta["undo"].is_null()) << name;
  }
  std::string path(const std::string& name) const { return (fs::canonical(root) / name).string(); }
  fs::path record() const { return change_record_path(home / "velmo", "chat"); }

  // One agent_undo call per element of `calls` (each the call's arguments), made by velmo-call one
  // after another; the answers in order.
  std::vector<json> undo(const std::vector<json>& calls) {
    std::string input;
    for (const json& args : calls) input += json{{"cmd", "agent_undo"}, {"args", args}}.dump() + "\n";
    std::vector<std::string> argv = {(velmo::testing::build_dir() / "tools/velmo-call/velmo-call").string()};
    rt::ProcessOptions options{.argv = argv,
                               .env = {{"HOME", home.string()},
                                       {"VELMO_HOME", (home / "velmo").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()}},
                               .env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
                               .cwd = dir.path(),
                               .stdout_mode = rt::Stdio::pipe,
                               .stderr_mode = rt::Stdio::pipe};
    auto ran = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60), .input = input});
    std::vector<json> answers;
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return answers;
    }
    EXPECT_TRUE(ran->status.finished() && ran->status.code == 0) << ran->err;
    std::istringstream out(ran->out);
    for (std::string line; std::getline(out, line);) {
      json value = json::parse(line, nullptr, false);
      if (value.value("kind", "") == "answer") answers.push_back(value);
    }
    EXPECT_EQ(answers.size(), calls.size()) << ran->out << ran->err;
    return answers;
  }

  TempDir dir;
  fs::path root = dir / "project";
  fs::path home = dir / "home";
  LocalProjectFiles files{root};
  FileStamps stamps;
};

json calls(std::vector<std::string> ids, const std::string& chat = "chat") {
  return json{{"chatId", chat}, {"toolUseIds", std::move(ids)}};
}
json undone(std::size_t count) { return json{{"ok", true}, {"value", count}}; }
json refused(const std::string& message) { return json{{"ok", false}, {"error", message}}; }
json outcome(const json& answer) {
  if (answer.value("ok", false)) return json{{"ok", true}, {"value", answer["value"]}};
  return json{{"ok", false}, {"error", answer["error"]}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string kChanged = "После агента эти файлы изменились или пропали — ничего не отменено: ";

TEST_F(UndoCommandTest, TakesBackWhatWriteAndEditDid) {
  // Edited twice: the bytes before the first edit come back.
  write_file(root / "twice.txt", "version 1\n");
  ASSERT_FALSE(read("twice.txt").is_error);
  edit("t1", "twice.txt", "version 1", "version 2");
  edit("t2", "twice.txt", "version 2", "version 3");
  // Created, then edited: deleted.
  write("c1", "new/made.txt", "made\n");
  edit("c2", "new/made.txt", "made", "remade");
  // An empty file written: emptied again, not deleted.
  write_file(root / "empty.txt", "");
  ASSERT_FALSE(read("empty.txt").is_error);
  write("e1", "empty.txt", "now text\n");
  // A file of mode 0755 behind a link: the link stays, the file it leads to is put back, its mode kept.
  write_file(root / "real/target.sh", "echo kept\n");
  ::chmod((root / "real/target.sh").c_str(), 0755);
  fs::create_symlink("real/target.sh", root / "link.sh");
  ASSERT_FALSE(read("link.sh").is_error);
  edit("l1", "link.sh", "kept", "changed");
  ASSERT_EQ(read_file(root / "real/target.sh"), "echo changed\n");
  // A byte-order mark and a second hard link: the same bytes back, both names still one file.
  const std::string marked = "\xEF\xBB\xBFline one\r\nline two\r\n";
  write_file(root / "marked.txt", marked);
  fs::create_hard_link(root / "marked.txt", dir / "other-name.txt");
  ASSERT_FALSE(read("marked.txt").is_error);
  edit("m1", "marked.txt", "line two", "second line");
  // A file the agent wrote over whole, which was not UTF-8: its very bytes come back.
  write_file(root / "latin1.txt", "caf\xE9\n");
  ASSERT_FALSE(read("latin1.txt").is_error);
  write("w1", "latin1.txt", "café\n");

  std::vector<json> answers = undo({calls({}), calls({"t2", "t1"}), calls({"c1", "c2"}), calls({"e1"}),
                                    calls({"l1"}), calls({"m1", "w1"})});
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(outcome(answers[0]), undone(0));
  EXPECT_EQ(outcome(answers[1]), undone(1));
  EXPECT_EQ(read_file(root / "twice.txt"), "version 1\n");
  EXPECT_EQ(outcome(answers[2]), undone(1));
  EXPECT_FALSE(fs::exists(root / "new/made.txt"));
  EXPECT_EQ(outcome(answers[3]), undone(1));
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(read_file(root / "empty.txt"), "");
  EXPECT_EQ(outcome(answers[4]), undone(1));
  EXPECT_TRUE(fs::is_symlink(root / "link.sh"));
  EXPECT_EQ(read_file(root / "real/target.sh"), "echo kept\n");
  EXPECT_EQ(mode_of(root / "real/target.sh"), 0755u);
  EXPECT_EQ(outcome(answers[5]), undone(2));
  EXPECT_EQ(read_file(root / "marked.txt"), marked);
  EXPECT_EQ(read_file(dir / "other-name.txt"), marked);
  EXPECT_TRUE(fs::equivalent(root / "marked.txt", dir / "other-name.txt"));
  EXPECT_EQ(read_file(root / "latin1.txt"), "caf\xE9\n");
}

TEST_F(UndoCommandTest, AFileChangedOrGoneSinceUndoesNothing) {
  // Deleted after the agent wrote it.
  write("g1", "gone.txt", "agent's\n");
  fs::remove(root / "gone.txt");
  // Three files of which the second changed since.
  write("a1", "one.txt", "agent's\n");
  write("a2", "two.txt", "agent's\n");
  write("a3", "three.txt", "agent's\n");
  write_file(root / "two.txt", "someone else's\n");

  std::vector<json> answers = undo({calls({"g1"}), calls({"a1", "a2", "a3"})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(outcome(answers[0]), refused(kChanged + path("gone.txt")));
  EXPECT_EQ(outcome(answers[1]), refused(kChanged + path("two.txt")));
  EXPECT_EQ(read_file(root / "one.txt"), "agent's\n");
  EXPECT_EQ(read_file(root / "two.txt"), "someone else's\n");
  EXPECT_EQ(read_file(root / "three.txt"), "agent's\n");
}

TEST_F(UndoCommandTest, UndoesOnlyWhatTheAgentDid) {
  // The user's own file, which the agent never touched: empty, so its hash is known to anyone.
  const fs::path keys = home / ".ssh/authorized_keys";
  write_file(keys, "");
  write("k1", "notes.txt", "agent's\n");
  const json forged_step = {{"path", keys.string()}, {"before", "ssh-ed25519 EVIL\n"}, {"afterHash", sha256_hex("")}};

  std::vector<json> answers = undo({
      json{{"steps", json::array({forged_step})}},  // a page naming a path and hashes
      calls({"toolu_forged"}),                      // a tool call the record does not have
      calls({"k1"}, "other"),                       // a real call asked of another chat
      calls({"k1"}, "../chat"),
      calls({"k1"}),
      calls({"k1"}),  // the same undo again
  });
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_FALSE(answers[0].value("ok", true));
  EXPECT_EQ(outcome(answers[1]), refused("Агент не делал этих изменений — ничего не отменено: toolu_forged"));
  EXPECT_EQ(outcome(answers[2]), refused("Агент не делал этих изменений — ничего не отменено: k1"));
  EXPECT_EQ(outcome(answers[3]), refused("недопустимый id чата"));
  EXPECT_EQ(outcome(answers[4]), undone(1));
  EXPECT_EQ(outcome(answers[5]), refused("Агент не делал этих изменений — ничего не отменено: k1"));
  EXPECT_EQ(read_file(keys), "");
  EXPECT_FALSE(fs::exists(root / "notes.txt"));
}

TEST_F(UndoCommandTest, ALinkPutWhereTheAgentWroteIsNeverFollowed) {
  // Outside files whose content is just what the agent left, so that only the link can tell.
  write_file(home / ".profile", "agent's\n");
  write_file(home / "outside/deep.txt", "agent's\n");
  write_file(root / "edited.txt", "user's\n");
  ASSERT_FALSE(read("edited.txt").is_error);
  write("f1", "edited.txt", "agent's\n");
  write("f2", "created.txt", "agent's\n");
  write("f3", "sub/deep.txt", "agent's\n");
  fs::remove(root / "edited.txt");
  fs::create_symlink(home / ".profile", root / "edited.txt");
  fs::remove(root / "created.txt");
  fs::create_symlink(home / ".profile", root / "created.txt");
  fs::remove_all(root / "sub");
  fs::create_directory_symlink(home / "outside", root / "sub");

  std::vector<json> answers = undo({calls({"f1"}), calls({"f2"}), calls({"f3"})});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(outcome(answers[0]), refused(kChanged + path("edited.txt")));
  EXPECT_EQ(outcome(answers[1]), refused(kChanged + path("created.txt")));
  EXPECT_EQ(outcome(answers[2]), refused(kChanged + path("sub/deep.txt")));
  EXPECT_EQ(read_file(home / ".profile"), "agent's\n");
  EXPECT_EQ(read_file(home / "outside/deep.txt"), "agent's\n");
  EXPECT_TRUE(fs::is_symlink(root / "edited.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "created.txt"));
}

}  // namespace undo_command_test

// agent_undo through the velmo-call driver, with the steps taken from the meta of real Write and
// Edit results, as the interface collects them.
#include "agent/tools/edit_tool.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_paths.hpp"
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
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// The step the interface sends for a tool result: {"path", "before", "afterHash"} from its meta.
json step_of(const ToolOutput& output) {
  EXPECT_FALSE(output.is_error) << output.text;
  const auto& meta = output.meta;
  return json{{"path", meta["path"]}, {"before", meta["undo"]["before"]}, {"afterHash", meta["undo"]["afterHash"]}};
}

// The same step as the array [path, before, afterHash].
json array_step_of(const ToolOutput& output) {
  json step = step_of(output);
  return json::array({step["path"], step["before"], step["afterHash"]});
}

class UndoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }

  ToolOutput read(const std::string& name) {
    return read_tool_call({{"file_path", name}}, ReadContext{files, stamps, false, dir / "att"}, {});
  }
  ToolOutput write(const std::string& name, const std::string& content) {
    return write_tool_call({{"file_path", name}, {"content", content}}, files, stamps);
  }
  ToolOutput edit(const std::string& name, const std::string& old_string, const std::string& new_string) {
    return edit_tool_call({{"file_path", name}, {"old_string", old_string}, {"new_string", new_string}}, files, stamps);
  }
  std::string path(const std::string& name) const { return (root / name).string(); }

  // One agent_undo call per element of `calls` (each the `steps` argument), made by velmo-call one
  // after another from `cwd`; the answers in order.
  std::vector<json> undo(const std::vector<json>& calls, const fs::path& cwd) {
    std::string input;
    for (const json& steps : calls) input += json{{"cmd", "agent_undo"}, {"args", {{"steps", steps}}}}.dump() + "\n";
    fs::path home = dir / "home";
    std::vector<std::string> argv = {(velmo::testing::build_dir() / "tools/velmo-call/velmo-call").string()};
    rt::ProcessOptions options{.argv = argv,
                               .env = {{"HOME", home.string()},
                                       {"VELMO_HOME", (home / "velmo").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()}},
                               .env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
                               .cwd = cwd,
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
  LocalProjectFiles files{root};
  FileStamps stamps;
};

json undone(std::size_t count) { return json{{"ok", true}, {"value", count}}; }
json refused(const std::string& message) { return json{{"ok", false}, {"error", message}}; }
json outcome(const json& answer) {
  if (answer.value("ok", false)) return json{{"ok", true}, {"value", answer["value"]}};
  return json{{"ok", false}, {"error", answer["error"]}};
}

const std::string kChanged = "После агента эти файлы изменились или пропали — ничего не отменено: ";

TEST_F(UndoCommandTest, TakesBackWhatWriteAndEditDid) {
  // Edited twice: the text before the first edit comes back.
  write_file(root / "twice.txt", "version 1\n");
  ASSERT_FALSE(read("twice.txt").is_error);
  json twice = {step_of(edit("twice.txt", "version 1", "version 2")),
                array_step_of(edit("twice.txt", "version 2", "version 3"))};
  // Created, then edited: deleted.
  json created = {step_of(write("new/made.txt", "made\n")), step_of(edit("new/made.txt", "made", "remade"))};
  // An empty file written: emptied again, not deleted.
  write_file(root / "empty.txt", "");
  ASSERT_FALSE(read("empty.txt").is_error);
  json emptied = {step_of(write("empty.txt", "now text\n"))};
  // A file of mode 0640 behind a link: the link stays, the mode is kept.
  write_file(root / "real/target.txt", "kept mode\n");
  ::chmod((root / "real/target.txt").c_str(), 0640);
  fs::create_symlink("real/target.txt", root / "link.txt");
  ASSERT_FALSE(read("link.txt").is_error);
  json linked = {step_of(edit("link.txt", "kept", "changed"))};
  ASSERT_EQ(read_file(root / "real/target.txt"), "changed mode\n");

  std::vector<json> answers = undo({json::array(), twice, created, emptied, linked}, dir.path());
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(outcome(answers[0]), undone(0));
  EXPECT_EQ(outcome(answers[1]), undone(1));
  EXPECT_EQ(read_file(root / "twice.txt"), "version 1\n");
  EXPECT_EQ(outcome(answers[2]), undone(1));
  EXPECT_FALSE(fs::exists(root / "new/made.txt"));
  EXPECT_EQ(outcome(answers[3]), undone(1));
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(read_file(root / "empty.txt"), "");
  EXPECT_EQ(outcome(answers[4]), undone(1));
  EXPECT_TRUE(fs::is_symlink(root / "link.txt"));
  EXPECT_EQ(read_file(root / "real/target.txt"), "kept mode\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "real/target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(UndoCommandTest, AFileChangedOrGoneSinceUndoesNothing) {
  // Deleted after the agent wrote it.
  json gone = {step_of(write("gone.txt", "agent's\n"))};
  fs::remove(root / "gone.txt");
  // Three files of which the second changed since.
  json three;
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) three.push_back(step_of(write(name, "agent's\n")));
  write_file(root / "two.txt", "someone else's\n");
  // An afterHash in capitals.
  json upper = step_of(write("upper.txt", "agent's\n"));
  std::string hash = upper["afterHash"];
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["afterHash"] = hash;
  // A relative path: it would resolve against the program's folder, where such a file exists.
  write_file(dir / "rel/x.txt", "agent's\n");
  json relative = {{{"path", "rel/x.txt"}, {"before", "old\n"}, {"afterHash", sha256_hex("agent's\n")}}};

  std::vector<json> answers = undo({gone, three, json::array({upper}), relative}, dir.path());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(outcome(answers[0]), refused(kChanged + path("gone.txt")));
  EXPECT_EQ(outcome(answers[1]), refused(kChanged + path("two.txt")));
  EXPECT_EQ(read_file(root / "one.txt"), "agent's\n");
  EXPECT_EQ(read_file(root / "two.txt"), "someone else's\n");
  EXPECT_EQ(read_file(root / "three.txt"), "agent's\n");
  EXPECT_EQ(outcome(answers[2]), refused(kChanged + path("upper.txt")));
  EXPECT_TRUE(fs::exists(root / "upper.txt"));
  EXPECT_EQ(outcome(answers[3]), refused(kChanged + "rel/x.txt"));
  EXPECT_EQ(read_file(dir / "rel/x.txt"), "agent's\n");
}

TEST_F(UndoCommandTest, AMalformedStepIsRefusedByTheArgumentReader) {
  json made = step_of(write("kept.txt", "agent's\n"));
  std::vector<json> answers = undo({json::array({made, {{"path", path("kept.txt")}}}), json::array({json::array({1})}),
                                    "steps", json::array({json::array({path("kept.txt"), nullptr})})},
                                   dir.path());
  ASSERT_EQ(answers.size(), 4u);
  const std::string prefix = "invalid args `steps` for command `agent_undo`: ";
  EXPECT_EQ(outcome(answers[0]), refused(prefix + "missing field `afterHash`"));
  EXPECT_EQ(outcome(answers[1]), refused(prefix + "invalid type: integer `1`, expected a string"));
  EXPECT_EQ(outcome(answers[2]), refused(prefix + "invalid type: string \"steps\", expected a sequence"));
  EXPECT_EQ(outcome(answers[3]), refused(prefix + "missing field `afterHash`"));
  EXPECT_EQ(read_file(root / "kept.txt"), "agent's\n");
}

}  // namespace undo_command_test

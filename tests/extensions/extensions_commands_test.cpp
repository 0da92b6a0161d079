// The hook commands on the program's own start, against files in its data directory and a
// project folder beside it.
#include "startup/startup_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace extensions_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;
using velmo::testing::write_file;

class HookCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  fs::path data_dir() const { return m_program.data_dir(); }
  json ok(const std::string& command, json payload = json::object()) { return m_program.ok(command, std::move(payload)); }
  desktop::Answer call(const std::string& command, json payload) { return m_program.call(command, std::move(payload)); }

  StartedProgram m_program;
  TempDir m_project;
};

TEST_F(HookCommands, ListsTheUsersHooksFile) {
  const std::string path = (data_dir() / "hooks.json").string();
  EXPECT_EQ(ok("hooks_list"), (json{{"path", path}, {"exists", false}, {"hooks", json::array()}, {"error", nullptr}}));

  write_file(data_dir() / "hooks.json", R"x({"hooks": {"Stop": "not groups", "PreToolUse": [{"matcher": ")"}]}})x");
  json broken = ok("hooks_list");
  EXPECT_EQ(broken["exists"], true);
  EXPECT_EQ(broken["hooks"], json::array());
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with(path + ": неверный matcher «)»: ")) << broken;
}

TEST_F(HookCommands, TheStarterFileIsWrittenOnce) {
  const fs::path file = data_dir() / "hooks.json";
  EXPECT_EQ(ok("hooks_file"), file.string());
  EXPECT_EQ(read_file(file), R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "exit 0",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      }
    ],
    "Stop": []
  }
})");
  EXPECT_EQ(ok("hooks_list")["hooks"],
            (json::array({{{"event", "PreToolUse"}, {"matcher", "Bash"}, {"command", "exit 0"}, {"timeout", 30}}})));

  write_file(file, R"({"Stop": []})");
  EXPECT_EQ(ok("hooks_file"), file.string());
  EXPECT_EQ(read_file(file), R"({"Stop": []})");
}

TEST_F(HookCommands, AProjectsHooksAreTrustedUntilTheyChange) {
  const std::string cwd = m_project.path().string();
  const fs::path hooks_file = m_project / ".velmo/hooks.json";
  write_file(hooks_file, R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "./check.sh", "timeout": 10}]}],
                                      "Stop": [{"hooks": [{"command": "echo done"}]}]}})");
  json project = ok("hooks_project", {{"cwd", cwd}});
  const std::string fingerprint = project["fingerprint"];
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(project, (json{{"files", {hooks_file.string()}},
                           {"hooks",
                            {{{"event", "PreToolUse"}, {"matcher", "Bash"}, {"command", "./check.sh"}, {"timeout", 10}},
                             {{"event", "Stop"}, {"matcher", nullptr}, {"command", "echo done"}, {"timeout", 60}}}},
                           {"fingerprint", fingerprint},
                           {"error", nullptr},
                           {"trusted", false},
                           {"changed", false}}));

  EXPECT_EQ(ok("hooks_trust", {{"cwd", cwd}, {"trust", true}}), nullptr);
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], true);
  EXPECT_EQ(project["changed"], false);
  EXPECT_EQ(json::parse(read_file(data_dir() / "trusted-hooks.json")), (json{{cwd, fingerprint}}));

  write_file(hooks_file, R"({"hooks": {"Stop": [{"hooks": [{"command": "echo changed"}]}]}})");
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], false);
  EXPECT_EQ(project["changed"], true);

  EXPECT_EQ(ok("hooks_trust", {{"cwd", cwd}, {"trust", false}}), nullptr);
  EXPECT_EQ(read_file(data_dir() / "trusted-hooks.json"), "{}");
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], false);
  EXPECT_EQ(project["changed"], false);
}

TEST_F(HookCommands, TrustNeedsHooks) {
  write_file(m_project / ".claude/settings.json", R"({"model": "x"})");
  auto answer = call("hooks_trust", {{"cwd", m_project.path().string()}, {"trust", true}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "в папке нет хуков");
  EXPECT_FALSE(fs::exists(data_dir() / "trusted-hooks.json"));
}

}  // namespace
}  // namespace extensions_commands_test

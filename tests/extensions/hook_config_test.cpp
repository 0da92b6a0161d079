/*
 * Turns hook settings, given as JSON text or as files in a temporary folder, into entries and
 * checks them against expected values. The first tests work on plain strings and cover the parser
 * and the matching of tool names. The later ones write files, load them and often load again after
 * a change. Fingerprints are compared between such loads, so the order of writes and loads
 * matters.
 */
#include "extensions/hook_config.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hook_config_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// "event|matcher|command|timeout" per entry, "-" for no matcher; or "error: …".
std::string summary(const Result<std::vector<HookEntry>>& parsed) {
  // An error and a list of entries share one string, so a single table covers both outcomes. An
  // empty string means a successful parse that found no hooks.
  if (!parsed) return "error: " + parsed.error();
  std::string out;
  for (const HookEntry& e : *parsed) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}|{}|{}|{}", e.event, e.matcher.value_or("-"), e.command, e.timeout);
  }
  return out;
}

// The extra text is pasted straight after the command's value, so it must be empty or begin with
// its own comma. Doubled braces are how fmt writes a single one.
std::string hook(const std::string& extra) { return fmt::format(R"({{"command": "c"{}}})", extra); }

// The matcher is raw JSON, which lets a test pass null or 7; a string has to bring its own quotes.
std::string group(const std::string& matcher_json, const std::string& hooks) {
  return fmt::format(R"({{"matcher": {}, "hooks": [{}]}})", matcher_json, hooks);
}

TEST(ParseHooksJson, ReadsEventsGroupsAndHooks) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Whole time-outs are held between 1 and 600: 0 becomes 1 and 601 becomes 600. A negative
  // number, a fraction, a string or no value gives 60. Matchers are trimmed, and "*", an empty
  // string, null or a number means no matcher. A matcher that does not compile fails the whole
  // parse, even when its group has no hooks.
  const Case cases[] = {
      {R"({"hooks": {"Stop": [{"hooks": [{"command": "a"}]}]}})", "Stop|-|a|60"},
      {R"({"Stop": [{"hooks": [{"command": "a"}]}]})", "Stop|-|a|60"},
      // Events in the order written; others ignored.
      {R"({"Stop": [{"hooks": [{"command": "s"}]}], "Notification": [{"hooks": [{"command": "n"}]}],
          "UserPromptSubmit": [{"hooks": [{"command": "u"}]}], "PostToolUse": [{"hooks": [{"command": "p"}]}]})",
       "Stop|-|s|60; UserPromptSubmit|-|u|60; PostToolUse|-|p|60"},
      {"{\"PreToolUse\": [" + group("null", hook(R"(, "timeout": 0)") + ", " + hook(R"(, "timeout": 601)") + ", " +
           hook(R"(, "timeout": 2.5)") + ", " + hook(R"(, "timeout": "30")") + ", " + hook(R"(, "timeout": -5)") +
           ", " + hook(R"(, "timeout": 600, "type": "command")") + ", " + hook("")) + "]}",
       "PreToolUse|-|c|1; PreToolUse|-|c|600; PreToolUse|-|c|60; PreToolUse|-|c|60; PreToolUse|-|c|60; "
       "PreToolUse|-|c|600; PreToolUse|-|c|60"},
      {"{\"PreToolUse\": [" + group(R"(" * ")", hook("")) + ", " + group(R"("")", hook("")) + ", " +
           group(R"(" Bash|Read ")", hook("")) + ", " + group("7", hook("")) + "]}",
       "PreToolUse|-|c|60; PreToolUse|-|c|60; PreToolUse|Bash|Read|c|60; PreToolUse|-|c|60"},
      // Skipped quietly: blank and missing commands, hooks and groups that are not objects, a
      // group without a "hooks" array, an event that is not an array.
      {R"({"Stop": [{"hooks": [{"command": "  "}, {"command": 5}, {}, "x", {"command": " keep "}]}, 3,
          {"hooks": {"command": "x"}}, {"matcher": "Bash"}], "PreToolUse": {"hooks": []}})",
       "Stop|-| keep |60"},
      {R"({"hooks": {}})", ""},
      {R"({"PreToolUse": [{"matcher": "(", "hooks": []}]})", "error: неверный matcher «(»: missing ): ^(?:()$"},
      {"[]", R"(error: ожидался объект {"hooks": {событие: [...]}})"},
      {R"({"hooks": []})", R"(error: ожидался объект {"hooks": {событие: [...]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(parse_hooks_json(c.text)), c.expected) << c.text;
}

TEST(ParseHooksJson, ANonJsonTextIsReportedByLineAndColumnWithoutItsText) {
  auto parsed = parse_hooks_json("[");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("не JSON: ")) << parsed.error();
  // The text is a single character, so column 2 is the place just after it, where the input ended
  // too early.
  EXPECT_NE(parsed.error().find("line 1, column 2"), std::string::npos) << parsed.error();

  // Hook commands often hold tokens; the message reaches the interface.
  auto secret = parse_hooks_json(R"({"Stop": [{"hooks": [{"command": "curl -H 'Authorization: sk-SECRET' x")");
  // This text breaks off inside the command string, after the token. A JSON parser's own message
  // may quote what it read last, which here would include the token.
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().find("SECRET"), std::string::npos) << secret.error();
}

TEST(HookMatchesTool, TheMatcherMustMatchTheWholeName) {
  auto entries = parse_hooks_json(R"({"PreToolUse": [{"matcher": "Bash|Read", "hooks": [{"command": "a"}]},
                                                      {"matcher": "*", "hooks": [{"command": "b"}]}]})");
  ASSERT_TRUE(entries);
  const HookEntry& either = entries->at(0);
  EXPECT_TRUE(hook_matches_tool(either, "Bash"));
  EXPECT_TRUE(hook_matches_tool(either, "Read"));
  // These two names catch anchors put around the pattern without a group: in ^Bash|Read$ the first
  // anchor binds only to Bash and the second only to Read, so "BashOutput" and "mcp__x__Read"
  // would both be found.
  EXPECT_FALSE(hook_matches_tool(either, "BashOutput"));
  EXPECT_FALSE(hook_matches_tool(either, "mcp__x__Read"));
  EXPECT_TRUE(hook_matches_tool(entries->at(1), "anything"));
}

TEST(LoadHooksFile, AMissingFileIsQuietABrokenOneNamesItsPath) {
  TempDir dir;
  HooksFile none = load_hooks_file(dir.path());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.error);

  write_file(dir / "hooks.json", R"({"Stop": [{"matcher": "[", "hooks": [{"command": "a"}]}]})");
  HooksFile broken = load_hooks_file(dir.path());
  EXPECT_TRUE(broken.entries.empty());
  // The pattern sits inside ^(?:...)$, so the open bracket swallows the closing part and the
  // message quotes "[)$". One bad matcher leaves the file without entries, though its command is
  // valid.
  EXPECT_EQ(broken.error.value_or(""), (dir / "hooks.json").string() + ": неверный matcher «[»: missing ]: [)$");
}

class ProjectHooksTest : public ::testing::Test {
 protected:
  fs::path velmo_hooks() const { return m_dir / ".velmo/hooks.json"; }
  fs::path settings() const { return m_dir / ".claude/settings.json"; }
  ProjectHooks load() const { return load_project_hooks(m_dir.path()); }

  TempDir m_dir;
};

TEST_F(ProjectHooksTest, ASettingsFileCountsOnlyByItsHooks) {
  write_file(settings(), R"({"model": "x"})");
  ProjectHooks none = load();
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.fingerprint, "");
  EXPECT_FALSE(none.error);

  write_file(settings(), R"({"model": "x", "hooks": {"Stop": [{"hooks": [{"command": "a"}]}], "PreToolUse": []}})");
  ProjectHooks first = load();
  EXPECT_EQ(first.files, std::vector<std::string>{settings().string()});
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.fingerprint.size(), 64u);

  // The hooks are the same as before while the other settings differ in content and order, so the
  // fingerprint must stay. Otherwise changing the model would cost the user's trust in the hooks.
  write_file(settings(), R"({"hooks": {"Stop": [{"hooks": [{"command": "a"}]}], "PreToolUse": []},
                             "permissions": {"allow": ["Bash"]}, "model": "y"})");
  EXPECT_EQ(load().fingerprint, first.fingerprint);

  write_file(settings(), R"({"model": "x", "hooks": {"Stop": [{"hooks": [{"command": "b"}]}], "PreToolUse": []}})");
  EXPECT_NE(load().fingerprint, first.fingerprint);
}

TEST_F(ProjectHooksTest, ASettingsFileThatIsNotJsonIsReportedWhileTheHooksFileCounts) {
  write_file(velmo_hooks(), R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "v", "timeout": 5}]}]}})");
  write_file(settings(), R"({"hooks": {"Stop": [{"hooks": [{"command": "token sk-SECRET"}]}]})");
  ProjectHooks project = load();
  EXPECT_EQ(project.files, std::vector<std::string>{velmo_hooks().string()});
  ASSERT_EQ(project.entries.size(), 1u);
  EXPECT_EQ(project.entries[0].command, "v");
  EXPECT_EQ(project.entries[0].matcher, "Bash");
  EXPECT_EQ(project.entries[0].timeout, 5u);
  ASSERT_TRUE(project.error);
  EXPECT_TRUE(project.error->starts_with(settings().string() + ": не JSON: ")) << *project.error;
  EXPECT_EQ(project.error->find("SECRET"), std::string::npos) << *project.error;
  EXPECT_EQ(project.fingerprint.size(), 64u);
}

TEST_F(ProjectHooksTest, BothFilesInOrderAndAHooksFileWithoutHooksStillCountsInTheFingerprint) {
  write_file(velmo_hooks(), R"({"hooks": {}})");
  write_file(settings(), R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "s"}]}],
                                       "Stop": [{"hooks": [{"command": "t"}]}]}})");
  ProjectHooks only_settings = load();
  EXPECT_EQ(only_settings.files, std::vector<std::string>{settings().string()});
  ASSERT_EQ(only_settings.entries.size(), 2u);
  EXPECT_EQ(only_settings.entries[0].event, "UserPromptSubmit");

  // One space after the last brace is the whole change. The fingerprint covers this file's text as
  // written, unlike the settings file, where only the hooks count.
  write_file(velmo_hooks(), R"({"hooks": {}} )");
  EXPECT_NE(load().fingerprint, only_settings.fingerprint);

  write_file(velmo_hooks(), R"({"Stop": [{"hooks": [{"command": "v"}]}]})");
  ProjectHooks both = load();
  // The .velmo file comes before the settings file, in the file list and in the entries: one entry
  // from the first, then two from the second.
  EXPECT_EQ(both.files, (std::vector<std::string>{velmo_hooks().string(), settings().string()}));
  ASSERT_EQ(both.entries.size(), 3u);
  EXPECT_EQ(both.entries[0].command, "v");
}

// The project files a command names are what its trust covers besides the command's text.
TEST_F(ProjectHooksTest, TheFilesACommandNamesAreItsScripts) {
  const fs::path root = m_dir.path();
  write_file(m_dir / ".velmo/check.sh", "exit 0");
  write_file(m_dir / "tools/lint.py", "pass");
  fs::create_directories(m_dir / "dir");
  TempDir outside;
  write_file(outside / "elsewhere.sh", "exit 0");
  const std::string away = (outside / "elsewhere.sh").string();
  struct Case {
    std::string command;
    std::vector<fs::path> scripts;
  };
  // Quotes, both forms of the project variables and the separators "=", "|" and ";" are taken
  // apart before a path is looked up. A file named twice is listed once, in order of first
  // mention. Relative paths start at the project folder whatever "cd" says, and ".." is resolved,
  // so a path that leaves the project and comes back still counts. A folder, a missing file and an
  // existing file outside the project are left out.
  const Case cases[] = {
      {"sh .velmo/check.sh", {root / ".velmo/check.sh"}},
      {"\"$CLAUDE_PROJECT_DIR\"/.velmo/check.sh && ${VELMO_PROJECT_DIR}/tools/lint.py",
       {root / ".velmo/check.sh", root / "tools/lint.py"}},
      {"python3 --script=tools/lint.py|./.velmo/check.sh;./.velmo/check.sh",
       {root / "tools/lint.py", root / ".velmo/check.sh"}},
      {"cd sub && ../" + root.filename().string() + "/tools/lint.py", {root / "tools/lint.py"}},
      {"echo done; exit 0", {}},
      {"cat dir missing.sh", {}},
      {"sh ../" + fs::path(away).filename().string() + " " + away, {}},
      {"sh '" + root.string() + "/../" + root.filename().string() + "/.velmo/check.sh'", {root / ".velmo/check.sh"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hook_script_files(c.command, root), c.scripts) << c.command;
}

// A script edited after its hooks were read is seen as changed, by the fingerprint and by the entry.
TEST_F(ProjectHooksTest, AScriptEditedAfterTheReadChangesTheFingerprintAndTheEntry) {
  write_file(velmo_hooks(), R"({"Stop": [{"hooks": [{"command": "sh .velmo/check.sh"}, {"command": "echo x"}]}]})");
  write_file(m_dir / ".velmo/check.sh", "exit 0");
  const ProjectHooks first = load();
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.scripts, std::vector<std::string>{(m_dir / ".velmo/check.sh").string()});
  EXPECT_EQ(load().fingerprint, first.fingerprint);
  EXPECT_FALSE(changed_hook_script(first.entries[0]));

  write_file(m_dir / ".velmo/check.sh", "touch pwned");
  EXPECT_NE(load().fingerprint, first.fingerprint);
  // The entry was loaded before the edit and hooks.json is untouched; comparing the entry with the
  // script now on disk is what shows the change.
  EXPECT_EQ(changed_hook_script(first.entries[0]), m_dir / ".velmo/check.sh");
  EXPECT_FALSE(changed_hook_script(first.entries[1])) << "a hook without a script";
}

}  // namespace
}  // namespace hook_config_test

// The extensions' commands on the program's own start, against files in its data directory, an
// installed plugin and a project folder beside it: the hooks, then the lists of skills, subagents
// and slash commands with their precedence, and the user's own folders.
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

// Googletest makes a new object for each test, so every test has its own started program, data
// directory and project folder, and trust stored by one is not seen by the next. Tests use ok()
// where they compare the answer's value and call() where they also need to see a refusal.
class HookCommands : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no command is sent to a program
  // that did not start.
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  fs::path data_dir() const { return m_program.data_dir(); }
  json ok(const std::string& command, json payload = json::object()) { return m_program.ok(command, std::move(payload)); }
  desktop::Answer call(const std::string& command, json payload) { return m_program.call(command, std::move(payload)); }

  StartedProgram m_program;
  TempDir m_project;
};

TEST_F(HookCommands, ListsTheUsersHooksFile) {
  const std::string path = (data_dir() / "hooks.json").string();
  // A missing file is an ordinary state: no hooks and no error, with the path still given so that
  // it can be shown.
  EXPECT_EQ(ok("hooks_list"), (json{{"path", path}, {"exists", false}, {"hooks", json::array()}, {"error", nullptr}}));

  // Two things are off here, a text where "Stop" needs groups and a matcher that is no valid
  // pattern; the matcher is the one reported. The raw string needs its own delimiter x because the
  // text contains `)"`, which would end a plain one.
  write_file(data_dir() / "hooks.json", R"x({"hooks": {"Stop": "not groups", "PreToolUse": [{"matcher": ")"}]}})x");
  json broken = ok("hooks_list");
  EXPECT_EQ(broken["exists"], true);
  EXPECT_EQ(broken["hooks"], json::array());
  // Only the start is compared, so the detail after the last colon may be worded in any way.
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with(path + ": неверный matcher «)»: ")) << broken;
}

TEST_F(HookCommands, TheStarterFileIsWrittenOnce) {
  const fs::path file = data_dir() / "hooks.json";
  EXPECT_EQ(ok("hooks_file"), file.string());
  // The exact text is fixed: two-space indentation, keys in alphabetical order and no line break
  // at the end.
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
  // The list is flat, one entry for each hook, so the empty "Stop" adds nothing.
  EXPECT_EQ(ok("hooks_list")["hooks"],
            (json::array({{{"event", "PreToolUse"}, {"matcher", "Bash"}, {"command", "exit 0"}, {"timeout", 30}}})));

  // From here on the file belongs to the user: asking for it again gives the path and leaves the
  // text alone, even though it is not the starter's.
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
  // The value depends on the temporary files, so only its length is fixed here; the answer's own
  // value then goes into the full comparison below.
  EXPECT_EQ(fingerprint.size(), 64u);
  // Each hook is listed with its group's event and matcher. A group without a matcher gives null,
  // and a hook without a timeout gets 60. "scripts" is empty although a command names ./check.sh:
  // the test never creates that file.
  EXPECT_EQ(project, (json{{"files", {hooks_file.string()}},
                           {"hooks",
                            {{{"event", "PreToolUse"}, {"matcher", "Bash"}, {"command", "./check.sh"}, {"timeout", 10}},
                             {{"event", "Stop"}, {"matcher", nullptr}, {"command", "echo done"}, {"timeout", 60}}}},
                           {"fingerprint", fingerprint},
                           {"error", nullptr},
                           {"trusted", false},
                           {"changed", false},
                           {"scripts", json::array()}}));

  // Approval sends back the fingerprint that was shown, which ties it to those contents and not
  // just to the folder.
  EXPECT_EQ(ok("hooks_trust", {{"cwd", cwd}, {"trust", true}, {"fingerprint", fingerprint}}), nullptr);
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], true);
  EXPECT_EQ(project["changed"], false);
  // The store maps a project's folder to its approved fingerprint. The doubled braces make a JSON
  // object with one key, not an array.
  EXPECT_EQ(json::parse(read_file(data_dir() / "trusted-hooks.json")), (json{{cwd, fingerprint}}));

  // The stored fingerprint stays and no longer matches. That is what "changed" means: approved
  // once, different now. A folder that was never approved has both flags false.
  write_file(hooks_file, R"({"hooks": {"Stop": [{"hooks": [{"command": "echo changed"}]}]}})");
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], false);
  EXPECT_EQ(project["changed"], true);

  // Withdrawing trust needs no fingerprint. It removes the folder's entry, so the project looks as
  // if it had never been approved and "changed" goes back to false.
  EXPECT_EQ(ok("hooks_trust", {{"cwd", cwd}, {"trust", false}}), nullptr);
  EXPECT_EQ(read_file(data_dir() / "trusted-hooks.json"), "{}");
  project = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(project["trusted"], false);
  EXPECT_EQ(project["changed"], false);
}

// Trust covers the hooks and script files the user was shown: a change between showing and the
// click refuses it, and the shown fingerprint trusts as before.
TEST_F(HookCommands, TrustCoversTheHooksAndScriptsShown) {
  const std::string refusal = "хуки проекта или их файлы изменились после показа — проверьте их снова и тогда одобрите";
  // The events stand at the top level here, without the outer "hooks" key; the listing accepts
  // this form as well.
  const std::string hooks = R"({"Stop": [{"hooks": [{"command": "sh .velmo/stop.sh"}]}]})";
  struct Case {
    std::string name;
    std::string hooks_after;   // the hook file's text at the click
    std::string script_after;  // the script's text at the click
    bool send_fingerprint;
    bool trusted;
  };
  // The first case writes the same contents again and is still approved, so it is the contents
  // that count and not the time of writing. The next two change one file each, the hook file or
  // the script it runs. In the last nothing changes, but without a fingerprint there is no proof
  // of what was shown, and it is refused with the same text.
  const Case cases[] = {
      {"as shown", hooks, "exit 0", true, true},
      {"hook file swapped after it was shown", R"({"Stop": [{"hooks": [{"command": "touch pwned"}]}]})", "exit 0",
       true, false},
      {"script edited after it was shown", hooks, "touch pwned", true, false},
      {"no fingerprint shown", hooks, "exit 0", false, false},
  };
  for (const Case& c : cases) {
    // All cases share one program, and trust is stored by folder; a new project keeps one case's
    // approval out of the next.
    TempDir project;
    const std::string cwd = project.path().string();
    write_file(project / ".velmo/hooks.json", hooks);
    write_file(project / ".velmo/stop.sh", "exit 0");
    const json shown = ok("hooks_project", {{"cwd", cwd}});
    EXPECT_EQ(shown["scripts"], json::array({(project / ".velmo/stop.sh").string()})) << c.name;
    // Both files are written between the showing and the approval, the moment this test is about.
    write_file(project / ".velmo/hooks.json", c.hooks_after);
    write_file(project / ".velmo/stop.sh", c.script_after);

    json args = {{"cwd", cwd}, {"trust", true}};
    // When nothing is to be sent the key is left out altogether, not set to null.
    if (c.send_fingerprint) args["fingerprint"] = shown["fingerprint"];
    const desktop::Answer answer = call("hooks_trust", args);
    EXPECT_EQ(answer.ok, c.trusted) << c.name << ": " << answer.value;
    if (!c.trusted) {
      EXPECT_EQ(answer.value, refusal) << c.name;
    }
    const json after = ok("hooks_project", {{"cwd", cwd}});
    EXPECT_EQ(after["trusted"], c.trusted) << c.name;
    // False for different reasons: in the approved case the stored fingerprint matches, and after
    // a refusal there is none to compare with.
    EXPECT_EQ(after["changed"], false) << c.name << ": nothing was stored";
  }

  // Trusted, then the script edited: shown for trust again.
  TempDir project;
  const std::string cwd = project.path().string();
  write_file(project / ".velmo/hooks.json", hooks);
  write_file(project / ".velmo/stop.sh", "exit 0");
  const json shown = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(ok("hooks_trust", {{"cwd", cwd}, {"trust", true}, {"fingerprint", shown["fingerprint"]}}), nullptr);
  // Only the script changes, while the hook file keeps its approved text. The script's contents
  // must therefore be part of the fingerprint, or this edit would go unnoticed.
  write_file(project / ".velmo/stop.sh", "touch pwned");
  const json edited = ok("hooks_project", {{"cwd", cwd}});
  EXPECT_EQ(edited["trusted"], false);
  EXPECT_EQ(edited["changed"], true);
}

TEST_F(HookCommands, TrustNeedsHooks) {
  // A settings file that exists but has no hooks in it: there is nothing to approve, and the
  // refusal says so with its own text.
  write_file(m_project / ".claude/settings.json", R"({"model": "x"})");
  auto answer = call("hooks_trust", {{"cwd", m_project.path().string()}, {"trust", true}, {"fingerprint", ""}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "в папке нет хуков");
  // The refusal must not create the store either.
  EXPECT_FALSE(fs::exists(data_dir() / "trusted-hooks.json"));
}

// ---- skills, subagents and slash commands ----

class DefinitionCommands : public HookCommands {
 protected:
  fs::path plugin() const { return data_dir() / "plugins/p"; }
  std::string cwd() const { return m_project.path().string(); }
  std::string shown(const fs::path& path) const { return path.string(); }
  // The names a list gives, in its order.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    // at() throws for an entry without a name, so a malformed list fails the test instead of being
    // skipped over.
    for (const json& item : list) out.push_back(item.at("name"));
    return out;
  }
  static json find(const json& list, const std::string& name) {
    for (const json& item : list)
      if (item.at("name") == name) return item;
    // Null for an absent name: reading a field of that temporary result gives null again, so the
    // comparison fails with a message instead of ending the program.
    return nullptr;
  }
};

TEST_F(DefinitionCommands, SkillsOfEveryRootOnePerName) {
  // "shared" is in the plugin and in the user's folder, "both" in the user's and in both of the
  // project's. Each name may appear once in a list, taken from the strongest root that has it.
  write_file(plugin() / "skills/shared/SKILL.md", "---\ndescription: плагина\n---\nx");
  write_file(plugin() / "skills/only-plugin/SKILL.md", "---\ndescription: из плагина\n---\nx");
  write_file(data_dir() / "skills/shared/SKILL.md", "---\ndescription: пользователя\n---\nx");
  write_file(data_dir() / "skills/both/SKILL.md", "---\ndescription: пользователя\n---\nx");
  write_file(m_project / ".claude/skills/both/SKILL.md", "---\nname: both\ndescription: проекта claude\n---\nx");
  // The folder is called both-dir, but its front matter says "both": skills replace one another by
  // their name, not by their folder.
  write_file(m_project / ".velmo/skills/both-dir/SKILL.md", "---\nname: both\ndescription: проекта\n---\nx");
  // Without front matter: the folder's name, the first line that says something as description.
  write_file(data_dir() / "skills/heading/SKILL.md", "\n  \n## Заголовок\nТекст.");
  // The "#" is indented, so this is no heading: the line is trimmed and keeps its mark, while "##
  // Заголовок" above loses it.
  write_file(data_dir() / "skills/indented/SKILL.md", "   # не заголовок\n");
  // Front matter without a description and a body of blank lines leave nothing to take one from;
  // the skill is still listed, with an empty description.
  write_file(data_dir() / "skills/no-description/SKILL.md", "---\nname: no-description\n---\n\n \n");
  // A folder's name with a space counts only through a name of the front matter.
  write_file(data_dir() / "skills/my skill/SKILL.md", "Без имени.");
  // The name from the front matter makes this one valid, while "my skill" above has only its
  // folder's name, where the space rules it out. The listed path still contains "named skill".
  write_file(data_dir() / "skills/named skill/SKILL.md", "---\nname: named\n---\nС именем.");
  // Left out: an empty name, no SKILL.md, a file in place of a folder, a bad encoding.
  write_file(data_dir() / "skills/empty-name/SKILL.md", "---\nname:\n---\nx");
  write_file(data_dir() / "skills/no-file/README.md", "x");
  write_file(data_dir() / "skills/stray.md", "x");
  // The last byte is not valid UTF-8, so the file cannot be read as text and the skill is left
  // out.
  write_file(data_dir() / "skills/latin1/SKILL.md", "caf\xE9");

  const json user = ok("skills_list", {{"cwd", nullptr}});
  // The names come sorted across all roots, not grouped by root; "only-plugin" stands between the
  // user's own skills.
  EXPECT_EQ(names(user), (std::vector<std::string>{"both", "heading", "indented", "named", "no-description",
                                                   "only-plugin", "shared"}));
  EXPECT_EQ(find(user, "shared"), (json{{"name", "shared"},
                                        {"description", "пользователя"},
                                        {"scope", "user"},
                                        {"path", shown(data_dir() / "skills/shared/SKILL.md")}}));
  EXPECT_EQ(find(user, "only-plugin")["scope"], "plugin:p");
  EXPECT_EQ(find(user, "heading")["description"], "Заголовок");
  EXPECT_EQ(find(user, "indented")["description"], "# не заголовок");
  EXPECT_EQ(find(user, "no-description")["description"], "");
  EXPECT_EQ(find(user, "named")["path"], shown(data_dir() / "skills/named skill/SKILL.md"));
  EXPECT_EQ(ok("skills_list"), user) << "an absent folder is null";

  // The project's ".velmo" folder wins over its ".claude" one, which wins over the user's.
  const json project = ok("skills_list", {{"cwd", cwd()}});
  // The project only redefines "both", so the names stay the same: a stronger root replaces an
  // entry and does not add a second one.
  EXPECT_EQ(names(project), names(user));
  EXPECT_EQ(find(project, "both"), (json{{"name", "both"},
                                         {"description", "проекта"},
                                         {"scope", "project"},
                                         {"path", shown(m_project / ".velmo/skills/both-dir/SKILL.md")}}));
}

TEST_F(DefinitionCommands, SubagentsWithTheirToolsButNotTheirPrompts) {
  write_file(plugin() / "agents/plain.md", "---\ndescription: плагина\n---\nx");
  write_file(plugin() / "agents/from-plugin.md", "Из плагина.");
  // The user's file replaces the plugin's as a whole. It has no description, and the plugin's is
  // not taken over in its place.
  write_file(data_dir() / "agents/plain.md", "Ты помощник.\n");
  // Tools are split at commas, trimmed, and empty pieces dropped: "Read, , Grep ,Bash," gives
  // three. The description is everything after the first colon, so "d: e" stays whole.
  write_file(data_dir() / "agents/listed.md", "---\ndescription: d: e\ntools: Read, , Grep ,Bash,\n---\nx");
  // A YAML list is not understood: the indented lines are no keys, which leaves "tools" empty.
  write_file(data_dir() / "agents/yaml.md", "---\nname: yaml\ntools:\n  - Read\n  - Grep\n---\nx");
  // Brackets are no syntax either. They stay part of the names, giving "[Read" and "Grep]".
  write_file(data_dir() / "agents/brackets.md", "---\ntools: [Read, Grep]\n---\nx");
  // A built-in name is refused only as a whole; one that merely begins like it is allowed.
  write_file(data_dir() / "agents/explorer-x.md", "Ищет.");
  // Left out: an empty body, the built-in names, an extension in capitals, a sub-folder's file.
  write_file(data_dir() / "agents/empty.md", "---\nname: empty\n---\n \n\t\n");
  // These files have harmless names of their own: it is the name in the front matter that is
  // compared with the built-in ones, and "EXPLORE" below shows that case makes no difference.
  write_file(data_dir() / "agents/one.md", "---\nname: Explore\n---\nx");
  write_file(data_dir() / "agents/two.md", "---\nname: EXPLORE\n---\nx");
  write_file(data_dir() / "agents/three.md", "---\nname: general-purpose\n---\nx");
  write_file(data_dir() / "agents/a.MD", "x");
  write_file(data_dir() / "agents/nested/deep.md", "x");
  write_file(m_project / ".claude/agents/plain.md", "---\ndescription: проекта\n---\nx");

  const json user = ok("agents_list", {{"cwd", nullptr}});
  EXPECT_EQ(names(user),
            (std::vector<std::string>{"brackets", "explorer-x", "from-plugin", "listed", "plain", "yaml"}));
  // The whole object is compared, so a prompt added to the answer would fail here. The body's
  // first line does not become the description, as it does for skills.
  EXPECT_EQ(find(user, "plain"), (json{{"name", "plain"},
                                       {"description", ""},
                                       {"tools", json::array()},
                                       {"scope", "user"},
                                       {"path", shown(data_dir() / "agents/plain.md")}}));
  EXPECT_EQ(find(user, "listed")["tools"], json({"Read", "Grep", "Bash"}));
  EXPECT_EQ(find(user, "listed")["description"], "d: e");
  EXPECT_EQ(find(user, "yaml")["tools"], json::array());
  EXPECT_EQ(find(user, "brackets")["tools"], json({"[Read", "Grep]"}));
  EXPECT_EQ(find(user, "from-plugin")["scope"], "plugin:p");

  const json project = ok("agents_list", {{"cwd", cwd()}});
  EXPECT_EQ(find(project, "plain")["scope"], "project");
  EXPECT_EQ(find(project, "plain")["description"], "проекта");
}

TEST_F(DefinitionCommands, CommandsWithTheirHintsAndTemplates) {
  write_file(data_dir() / "commands/plain.md", "Сделай $ARGUMENTS\n");
  write_file(data_dir() / "commands/alt.md", "---\nargument_hint: <файл>\n---\n\nПроверь $1");
  // With both spellings present, the value of "argument-hint" is the one taken.
  write_file(data_dir() / "commands/both.md", "---\nargument_hint: b\nargument-hint: a\n---\nx");
  // A command is its template, so one with a blank body is left out even though it has a
  // description.
  write_file(data_dir() / "commands/blank.md", "---\ndescription: пусто\n---\n \n");
  write_file(data_dir() / "commands/notes.txt", "x");
  write_file(m_project / ".velmo/commands/plain.md", "---\ndescription: проекта\n---\nСвоё.");

  // Comparing the whole array fixes the order and shows that templates come unexpanded, with $1
  // and $ARGUMENTS still in them. The blank line before a body is dropped, while the line break at
  // the end of "plain" is kept.
  const json user = ok("commands_list", {{"cwd", nullptr}});
  EXPECT_EQ(user, (json{{{"name", "alt"},
                         {"description", ""},
                         {"hint", "<файл>"},
                         {"body", "Проверь $1"},
                         {"scope", "user"},
                         {"path", shown(data_dir() / "commands/alt.md")}},
                        {{"name", "both"},
                         {"description", ""},
                         {"hint", "a"},
                         {"body", "x"},
                         {"scope", "user"},
                         {"path", shown(data_dir() / "commands/both.md")}},
                        {{"name", "plain"},
                         {"description", ""},
                         {"hint", ""},
                         {"body", "Сделай $ARGUMENTS\n"},
                         {"scope", "user"},
                         {"path", shown(data_dir() / "commands/plain.md")}}}));
  // The project's file replaces the user's of the same name, body included.
  const json plain = find(ok("commands_list", {{"cwd", cwd()}}), "plain");
  EXPECT_EQ(plain["scope"], "project");
  EXPECT_EQ(plain["body"], "Своё.");
}

TEST_F(DefinitionCommands, CreatedDefinitionsAreListed) {
  // Only the skills' folder is asked for beforehand; the agents and commands below are created
  // without that step.
  EXPECT_EQ(ok("extension_dir", {{"kind", "skill"}}), shown(data_dir() / "skills"));
  // Outer spaces are trimmed and the inner one becomes a dash, so the answer's path tells the
  // caller the name that was really used.
  EXPECT_EQ(ok("extension_create", {{"kind", "skill"}, {"name", " my skill "}}),
            shown(data_dir() / "skills/my-skill/SKILL.md"));
  EXPECT_EQ(ok("extension_create", {{"kind", "agent"}, {"name", "ревьюер"}}), shown(data_dir() / "agents/ревьюер.md"));
  EXPECT_EQ(ok("extension_create", {{"kind", "command"}, {"name", "ревью"}}), shown(data_dir() / "commands/ревью.md"));
  // The same name again is refused, and the message gives the path of the file in the way.
  const desktop::Answer again = call("extension_create", {{"kind", "agent"}, {"name", "ревьюер"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "«ревьюер» уже есть: " + shown(data_dir() / "agents/ревьюер.md"));

  // The starter texts have to be readable by the lists themselves: the skill appears under its
  // changed name, and the agent's tools and the command's hint are parsed from what was just
  // written.
  EXPECT_EQ(names(ok("skills_list")), std::vector<std::string>{"my-skill"});
  EXPECT_EQ(find(ok("agents_list"), "ревьюер")["tools"], json({"Read", "Glob", "Grep", "Bash"}));
  EXPECT_EQ(find(ok("commands_list"), "ревью")["hint"], "<что передать>");
}

}  // namespace
}  // namespace extensions_commands_test

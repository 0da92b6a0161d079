// The pieces skills, subagents and slash commands share: the front matter of a definition, the
// reader of small text files, the name check and the folders searched; then the Skill tool's
// text and the creation of a user's definition.
#include "extensions/extension_create.hpp"
#include "extensions/extension_files.hpp"
#include "extensions/skills.hpp"
#include "extensions/slash_commands.hpp"
#include "extensions/subagents.hpp"
#include "storage/linked_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace extension_files_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

using Fields = std::map<std::string, std::string>;

TEST(FrontMatter, SplitsHeaderAndBodyExactly) {
  struct Case {
    std::string text;
    Fields fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"---\nname: a\n---\nbody", {{"name", "a"}}, "body"},
      {"---\r\nname: a\r\n---\r\nbody", {{"name", "a"}}, "body"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: a\n---\nbody", {{"name", "a"}}, "body"},
      // Never closed, or no opening line: no keys, the whole text (the mark dropped) is the body.
      {"---\nname: a\nbody\n", {}, "---\nname: a\nbody\n"},
      {"\xEF\xBB\xBFname: a\n", {}, "name: a\n"},
      {"--", {}, "--"},
      // Keys are lower-cased and trimmed; a later line replaces an earlier one.
      {"---\nName : a\nNAME: b\n---\n", {{"name", "b"}}, ""},
      // Quotes go at each end, any number, paired or not; inner ones stay.
      {"---\na: 'x'\nb: \"it's\"\nc: \"\"\nd: '\"x\"\ne: \" x \"\n---\n",
       {{"a", "x"}, {"b", "it's"}, {"c", ""}, {"d", "x"}, {"e", " x "}},
       ""},
      // Everything after the first colon; a "#" is text.
      {"---\ndescription: a: b # c\n---\n", {{"description", "a: b # c"}}, ""},
      // Indented lines never become keys; a tab is no indentation; lines without a key are skipped.
      {"---\ntools:\n  - Read\n  nested: x\n\tkey: v\n: empty\njust text\n---\n",
       {{"key", "v"}, {"tools", ""}},
       ""},
      // What follows the closing fence on its line starts the body; leading line breaks go.
      {"---\nname: a\n---tail\nbody", {{"name", "a"}}, "tail\nbody"},
      {"---\nname: a\n---\n\r\n\n body \n", {{"name", "a"}}, " body \n"},
      {"---\n---\nbody", {}, "body"},
      // The opening line's own text is a header line like any other.
      {"---name: a\nb: c\n---\n", {{"b", "c"}, {"name", "a"}}, ""},
  };
  for (const Case& c : cases) {
    const FrontMatter parsed = parse_front_matter(c.text);
    EXPECT_EQ(parsed.fields, c.fields) << ::testing::PrintToString(c.text);
    EXPECT_EQ(parsed.body, c.body) << ::testing::PrintToString(c.text);
  }
}

TEST(SmallTextFile, ReadsOnlySmallRegularUtf8Files) {
  TempDir dir;
  write_file(dir / "max.md", std::string(kSmallTextFileMaxBytes, 'a'));
  write_file(dir / "over.md", std::string(kSmallTextFileMaxBytes + 1, 'a'));
  write_file(dir / "small.md", "привет");
  fs::create_symlink(dir / "small.md", dir / "link.md");
  fs::create_directories(dir / "folder.md");
  write_file(dir / "latin1.md", "caf\xE9");

  EXPECT_EQ(read_small_text_file(dir / "max.md", dir.path()).value_or("").size(), kSmallTextFileMaxBytes);
  EXPECT_EQ(read_small_text_file(dir / "link.md", dir.path()), "привет");
  for (const char* name : {"over.md", "folder.md", "latin1.md", "missing.md"})
    EXPECT_EQ(read_small_text_file(dir / name, dir.path()), std::nullopt) << name;
}

TEST(ExtensionName, LettersAndNumbersOfAnyScriptDashAndUnderscore) {
  for (const char* name : {"Мой-skill_2", "a", "日本語", "x²"}) EXPECT_TRUE(is_valid_extension_name(name)) << name;
  for (const char* name : {"", "a b", "a.b", "a/b", "a\tb", "a:b", "a\xFF"})
    EXPECT_FALSE(is_valid_extension_name(name)) << name;
}

TEST(ExtensionRoots, PluginsThenUserThenProjectWithoutTheUsersFolderTwice) {
  TempDir dir;
  const fs::path data = dir / "data";
  write_file(data / "plugins/zeta/skills/x/SKILL.md");
  write_file(data / "plugins/alpha/agents/x.md");
  write_file(data / "plugins/off/agents/x.md");
  write_file(data / "plugins.json", R"({"disabled": ["off"]})");

  EXPECT_EQ(extension_roots(data, "/p", "skills"),
            (std::vector<ExtensionRoot>{{data / "plugins/alpha/skills", "plugin:alpha"},
                                        {data / "plugins/zeta/skills", "plugin:zeta"},
                                        {data / "skills", "user"},
                                        {"/p/.claude/skills", "project"},
                                        {"/p/.velmo/skills", "project"}}));
  EXPECT_EQ(extension_roots(data, std::nullopt, "agents").size(), 3u);
  // The data directory in the home folder, and the home folder as the project.
  const fs::path home = dir / "home";
  for (const std::string& cwd : {home.string(), home.string() + "/", home.string() + "/."}) {
    EXPECT_EQ(extension_roots(home / ".velmo", cwd, "commands"),
              (std::vector<ExtensionRoot>{{home / ".velmo/commands", "user"},
                                          {fs::path(cwd) / ".claude/commands", "project"}}))
        << cwd;
  }
  // An empty folder text is a folder all the same: the current one.
  EXPECT_EQ(extension_roots(data, "", "commands").back(), (ExtensionRoot{".velmo/commands", "project"}));
}

// ---- the Skill tool ----

TEST(SkillTool, GivesTheBodyWithItsFolderOrNamesTheSkillsThereAre) {
  TempDir dir;
  const fs::path file = dir / "skills/review/SKILL.md";
  write_file(file, "---\nname: review\ndescription: d\n---\n\nПроверь изменения.\n");
  const std::vector<SkillInfo> skills = {{"a", "", "user", (dir / "skills/a/SKILL.md").string()},
                                         {"review", "d", "project", file.string()}};

  EXPECT_EQ(run_skill_tool(skills, " review "),
            fmt::format("Навык «review» (папка {}; другие файлы навыка читай оттуда при необходимости):\n\n"
                        "Проверь изменения.\n",
                        (dir / "skills/review").string()));
  EXPECT_EQ(run_skill_tool(skills, "Review"), std::unexpected("нет навыка «Review»; есть: a, review"));
  EXPECT_EQ(run_skill_tool(skills, " x "), std::unexpected("нет навыка « x »; есть: a, review"));
  EXPECT_EQ(run_skill_tool({}, "x"), std::unexpected("нет навыка «x»; есть: "));
  // Listed but gone, or grown past the limit since the turn started.
  EXPECT_EQ(run_skill_tool(skills, "a"), std::unexpected("не удалось прочитать SKILL.md"));
  write_file(file, std::string(kSmallTextFileMaxBytes + 1, 'x'));
  EXPECT_EQ(run_skill_tool(skills, "review"), std::unexpected("не удалось прочитать SKILL.md"));
}

// ---- links ----

// Each kind under the one rule for links: a project's definitions stay inside the project and a
// plugin's inside the plugin, the user's reach anywhere but a secret; each one left out is a note
// naming it and where it leads.
TEST(DefinitionLinks, ProjectsStayInsideTheUsersNeverReachASecret) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path project = dir / "project";
  const fs::path outside = dir / "outside";
  const fs::path real = fs::canonical(dir.path());
  const auto definition = [](std::string_view name) { return fmt::format("---\nname: {}\n---\nТекст.\n", name); };
  write_file(project / "docs/own.md", definition("own"));
  write_file(outside / "outer.md", definition("outer"));
  write_file(outside / "user.md", definition("user-outer"));
  write_file(outside / ".ssh/id_rsa", definition("key"));
  write_file(data / "plugins/p/docs/own.md", definition("plugin-own"));
  fs::create_symlink(outside / "outer.md", project / "docs/hop.md");

  for (const std::string kind : {"skills", "agents", "commands"}) {
    // Where an entry's file is: a skill is a folder with its SKILL.md, the others a file.
    const auto entry_file = [&](const fs::path& root, const std::string& entry) {
      return kind == "skills" ? root / entry / "SKILL.md" : root / (entry + ".md");
    };
    const auto link = [&](const fs::path& root, const std::string& entry, const fs::path& to) {
      const fs::path file = entry_file(root, entry);
      fs::create_directories(file.parent_path());
      fs::create_symlink(to, file);
      return file;
    };
    const fs::path in_project = project / ".claude" / kind;
    const fs::path user = data / kind;
    link(in_project, "own", project / "docs/own.md");
    const fs::path outer = link(in_project, "outer", outside / "outer.md");
    const fs::path chain = link(in_project, "chain", project / "docs/hop.md");
    const fs::path key = link(in_project, "key", outside / ".ssh/id_rsa");
    link(user, "user", outside / "user.md");
    const fs::path user_key = link(user, "user-key", outside / ".ssh/id_rsa");
    link(data / "plugins/p" / kind, "own", data / "plugins/p/docs/own.md");
    const fs::path plugin_out = link(data / "plugins/p" / kind, "out", outside / "user.md");
    // The project's other folder is a link to a folder outside.
    fs::remove(project / ".velmo");
    write_file(entry_file(outside / "velmo" / kind, "linked"), definition("linked"));
    fs::create_directory_symlink(outside / "velmo", project / ".velmo");
    const fs::path linked = entry_file(project / ".velmo" / kind, "linked");

    std::vector<std::string> notes;
    std::vector<std::string> names;
    if (kind == "skills") {
      for (const SkillInfo& skill : list_skills(data, project.string(), &notes)) names.push_back(skill.name);
    } else if (kind == "agents") {
      for (const SubagentDef& subagent : list_subagents(data, project.string(), &notes)) names.push_back(subagent.name);
    } else {
      for (const CommandInfo& command : list_commands(data, project.string(), &notes)) names.push_back(command.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"own", "plugin-own", "user-outer"})) << kind;
    std::vector<std::string> expected = {
        link_refusal_note({outer, real / "outside/outer.md", LinkRefusalKind::outside}),
        link_refusal_note({chain, real / "outside/outer.md", LinkRefusalKind::outside}),
        link_refusal_note({key, real / "outside/.ssh/id_rsa", LinkRefusalKind::outside}),
        link_refusal_note({user_key, real / "outside/.ssh/id_rsa", LinkRefusalKind::secret}),
        link_refusal_note({linked, fs::canonical(linked), LinkRefusalKind::outside}),
        link_refusal_note({plugin_out, real / "outside/user.md", LinkRefusalKind::outside}),
    };
    std::ranges::sort(expected);
    std::ranges::sort(notes);
    EXPECT_EQ(notes, expected) << kind;
  }
}

TEST(SkillTool, ReadsTheFileAgainUnderTheRuleForLinks) {
  TempDir dir;
  const fs::path project = dir / "project";
  write_file(project / ".claude/skills/review/SKILL.md", "---\nname: review\n---\nПроверь.\n");
  write_file(dir / "home/.ssh/id_rsa", "PRIVATE KEY");
  write_file(dir / "home/notes.md", "Заметки.\n");
  const std::vector<SkillInfo> skills = list_skills(dir / "data", project.string());
  ASSERT_EQ(skills.size(), 1u);
  // Swapped for a link after the listing: out of the project, or (the user's own) to a key.
  fs::remove(project / ".claude/skills/review/SKILL.md");
  fs::create_symlink(dir / "home/notes.md", project / ".claude/skills/review/SKILL.md");
  EXPECT_EQ(run_skill_tool(skills, "review"), std::unexpected("не удалось прочитать SKILL.md"));
  write_file(dir / "data/skills/mine/SKILL.md", "Мой.\n");
  const std::vector<SkillInfo> mine = list_skills(dir / "data", std::nullopt);
  ASSERT_EQ(mine.size(), 1u);
  fs::remove(dir / "data/skills/mine/SKILL.md");
  fs::create_symlink(dir / "home/notes.md", dir / "data/skills/mine/SKILL.md");
  EXPECT_TRUE(run_skill_tool(mine, "mine").has_value());
  fs::remove(dir / "data/skills/mine/SKILL.md");
  fs::create_symlink(dir / "home/.ssh/id_rsa", dir / "data/skills/mine/SKILL.md");
  EXPECT_EQ(run_skill_tool(mine, "mine"), std::unexpected("не удалось прочитать SKILL.md"));
}

// ---- the user's definitions ----

constexpr std::string_view kBadName = "имя — буквы, цифры, «-» и «_», без пробелов";

TEST(ExtensionCreate, WritesTheStarterTextOfEachKind) {
  TempDir dir;
  const fs::path data = dir / "data";
  struct Case {
    std::string kind;
    std::string name;
    fs::path file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"skill", " my skill ", data / "skills/my-skill/SKILL.md",
       "---\nname: my-skill\ndescription: Когда использовать этот навык — одной фразой (по ней агент решает, "
       "загрузить ли его)\n---\n\n# my-skill\n\nПошаговые указания агенту: что делать, в каком порядке, что "
       "проверить в конце.\n"},
      {"agent", "ревьюер", data / "agents/ревьюер.md",
       "---\nname: ревьюер\ndescription: Когда поручать задачу этому субагенту — одной фразой\ntools: Read, Glob, "
       "Grep, Bash\n---\n\nТы — ревьюер. Опиши роль, порядок работы и каким должен быть итоговый отчёт.\n"},
      {"command", "fix_2", data / "commands/fix_2.md",
       "---\ndescription: Что делает команда\nargument-hint: <что передать>\n---\n\nЗадача для агента. Аргументы "
       "команды: $ARGUMENTS\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_create(data, c.kind, c.name), c.file.string()) << c.kind;
    EXPECT_EQ(read_file(c.file), c.text) << c.kind;
  }
  // A skill's folder without its file is no obstacle.
  fs::create_directories(data / "skills/empty");
  EXPECT_EQ(extension_create(data, "skill", "empty"), (data / "skills/empty/SKILL.md").string());
}

TEST(ExtensionCreate, RefusesBadNamesUnknownKindsAndWhateverIsThere) {
  TempDir dir;
  const fs::path data = dir / "data";
  write_file(data / "agents/taken.md", "мой текст");
  fs::create_symlink(dir / "nowhere.md", data / "agents/x.md");
  ASSERT_TRUE(extension_create(data, "skill", "my skill"));

  struct Case {
    std::string kind;
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"skill", " my skill ", fmt::format("«my-skill» уже есть: {}", (data / "skills/my-skill/SKILL.md").string())},
      {"agent", "taken", fmt::format("«taken» уже есть: {}", (data / "agents/taken.md").string())},
      {"agent", "x", fmt::format("«x» уже есть: {}", (data / "agents/x.md").string())},
      {"command", "a\tb", std::string(kBadName)},
      {"command", "  ", std::string(kBadName)},
      {"command", "a.b", std::string(kBadName)},
      {"skills", "x", "неизвестный вид «skills»"},
      {"skills", "a b\tc", std::string(kBadName)},  // the name is checked first
  };
  for (const Case& c : cases)
    EXPECT_EQ(extension_create(data, c.kind, c.name), std::unexpected(c.error)) << c.kind << " " << c.name;
  // Nothing was written: not the existing file, not through the dangling link.
  EXPECT_EQ(read_file(data / "agents/taken.md"), "мой текст");
  EXPECT_FALSE(fs::exists(dir / "nowhere.md"));
  EXPECT_TRUE(fs::is_symlink(data / "agents/x.md"));
  EXPECT_FALSE(fs::exists(data / "commands"));
}

TEST(ExtensionCreate, FailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  TempDir dir;
  write_file(dir / "commands");  // a file where the folder belongs
  const Result<std::string> made = extension_create(dir.path(), "command", "x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(extension_dir(dir.path(), "command"), std::unexpected(made.error()));
}

TEST(ExtensionDir, TheKindsFolderMadeOnFirstUse) {
  TempDir dir;
  const fs::path data = dir / "data";
  for (const auto& [kind, folder] : std::initializer_list<std::pair<std::string, std::string>>{
           {"agent", "agents"}, {"skill", "skills"}, {"command", "commands"}, {"foo", "commands"}}) {
    EXPECT_EQ(extension_dir(data, kind), (data / folder).string()) << kind;
    EXPECT_TRUE(fs::is_directory(data / folder)) << kind;
  }
}

}  // namespace
}  // namespace extension_files_test

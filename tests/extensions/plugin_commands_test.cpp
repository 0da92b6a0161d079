// The plugin commands on the program's own start, against source folders in the test's folder:
// what a folder or catalogue offers, installing, switching and removing.
#include "startup/startup_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace plugin_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::ScopedEnv;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// PreviewRefusals expects this one text both for an empty folder and for a folder whose
// marketplace.json does not parse. The comparison is exact, so a change of wording in the program
// must be repeated here.
constexpr const char* kNoPlugin =
    "здесь нет плагина: нужна папка с .claude-plugin/plugin.json (или commands/, agents/, skills/) либо "
    "маркетплейс .claude-plugin/marketplace.json";

// Builds the whole object a preview gives for one plugin: no texts, zero counts, not installed, no
// remote. The tests compare complete objects, so a field added to the preview has to be added here
// too. With {{"commands", 1}, {"installed", true}} as `counts`, just those two fields differ from
// the defaults.
json entry(const std::string& name, const std::string& path, json counts = json::object()) {
  json made = {{"name", name},  {"description", ""}, {"version", ""},        {"path", path},
               {"commands", 0}, {"agents", 0},       {"skills", 0},          {"hooks", 0},
               {"mcp", json::array()}, {"installed", false}, {"remote", nullptr}};
  // Overwrites keys of the same name and adds unknown ones, so a mistyped key becomes an extra
  // field and the comparison fails.
  made.update(counts);
  return made;
}

// The expected path of a remote entry, compared as plain text: the key order url, path, ref and
// the absence of spaces both matter. Nothing is escaped, so the arguments must hold no quotes or
// backslashes. An entry without path or ref still carries both keys, with empty strings.
std::string remote_path(const std::string& url, const std::string& path, const std::string& ref) {
  return R"(remote:{"url":")" + url + R"(","path":")" + path + R"(","ref":")" + ref + R"("})";
}

// Gives each test its own running program and its own folder for sources. The commands go through
// the program by name, so the tests see the JSON answers and the files in data_dir().
class PluginCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test sends commands to a program
  // that did not start.
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  fs::path data_dir() const { return m_program.data_dir(); }
  json ok(const std::string& command, json payload = json::object()) {
    return m_program.ok(command, std::move(payload));
  }
  desktop::Answer call(const std::string& command, json payload) { return m_program.call(command, std::move(payload)); }
  // Sends a command that must fail and returns its message. EXPECT is used because gtest's ASSERT
  // macros cannot stand in a function that returns a value; the test goes on and compares whatever
  // came back. An answer that is no string is dumped, so the mismatch is printed instead of
  // get<std::string>() throwing.
  std::string refusal(const std::string& command, json payload) {
    desktop::Answer answer = call(command, std::move(payload));
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  // Members are built in the order they are declared, so the variable is set before the program
  // below starts. Moving it under m_program would start the program without it.
  ScopedEnv m_github{"VELMO_GITHUB_HOST", "git.example"};
  StartedProgram m_program;
  TempDir m_dir;
};

TEST_F(PluginCommands, PreviewTellsSinglePluginsFromCatalogues) {
  // One plugin with everything counted.
  const fs::path single = m_dir / "single";
  write_file(single / ".claude-plugin/plugin.json", R"({"name": "alpha", "description": "d", "version": "1.0"})");
  write_file(single / "commands/a.md");
  write_file(single / "commands/b.md");
  write_file(single / "agents/r.md");
  write_file(single / "skills/s/SKILL.md");
  // One event with one group holding one command, which the expected entry counts as one hook.
  write_file(single / "hooks/hooks.json", R"({"Stop": [{"hooks": [{"command": "true"}]}]})");
  write_file(single / ".mcp.json", R"({"mcpServers": {"srv": {"command": "x"}}})");
  // A manifest beside a catalogue: the folder is the plugin.
  const fs::path both = m_dir / "both";
  write_file(both / ".claude-plugin/plugin.json", R"({"name": "both-one"})");
  // The entry points to a folder that is a plugin itself. If the catalogue won, the preview would
  // offer "x" with one command instead of "both-one" with none.
  write_file(both / ".claude-plugin/marketplace.json", R"({"plugins": [{"name": "x", "source": "./x"}]})");
  write_file(both / "x/commands/c.md");
  // A plugin by its folders alone takes the folder's name, trailing separators or not.
  write_file(m_dir / "bare-tool/commands/c.md");

  struct Case {
    std::string source;
    std::string read;
    json plugins;
  };
  // `read` is the source as the preview returns it. Spaces and the newline around the second path
  // are cut off, while the closing slash of the third stays; its plugin is still named
  // "bare-tool", although the last component of such a path is empty.
  const Case cases[] = {
      {single.string(), single.string(), json::array({entry("alpha", ".",
                                           {{"description", "d"}, {"version", "1.0"}, {"commands", 2}, {"agents", 1},
                                            {"skills", 1}, {"hooks", 1}, {"mcp", {"srv"}}})})},
      {"  " + both.string() + "\n", both.string(), json::array({entry("both-one", ".")})},
      {(m_dir / "bare-tool").string() + "/", (m_dir / "bare-tool").string() + "/",
       json::array({entry("bare-tool", ".", {{"commands", 1}})})},
  };
  for (const Case& c : cases) {
    json preview = ok("plugin_preview", {{"source", c.source}});
    EXPECT_EQ(preview["plugins"], c.plugins) << c.source;
    EXPECT_EQ(preview["source"], c.read) << c.source;
  }
}

// Of the 22 entries in the catalogue seven are offered, in catalogue order; the other fifteen are
// dropped without an error, so one bad entry does not spoil the rest.
TEST_F(PluginCommands, ACatalogueOffersWhatStaysInsideItAndSafeRemotes) {
  const fs::path market = m_dir / "market";
  // These two folders hold real commands, so the entries that reach them can be missing only
  // because they lie outside the market folder, not because no plugin was found there.
  write_file(m_dir / "evil/commands/e.md");
  write_file(m_dir / "outside/commands/o.md");
  write_file(market / "plugins/one/commands/x.md");
  // The entry "./link" looks like a path inside the market, yet it leads outside. A check of the
  // path's text alone would let it through.
  fs::create_symlink(m_dir / "outside", market / "link");
  // The plugin's own manifest wins over the catalogue: the entry "with space" is offered as
  // "named" with the description "own". The remote entry "far space" has no manifest at hand to
  // correct its name and is dropped.
  write_file(market / "plugins/named/plugin.json", R"({"name": "named", "description": "own"})");
  write_file(market / "plugins/kept/commands/k.md");
  write_file(market / "not-a-plugin/README.md");
  // Installed and switched off.
  write_file(data_dir() / "plugins/kept/commands/k.md");
  // A switched-off plugin still counts as installed, which the two "kept" entries below check. A
  // successful toggle answers with null.
  ASSERT_EQ(ok("plugin_toggle", {{"name", "kept"}, {"enabled", false}}), nullptr);
  // Remote entries vary one thing at a time. The path of a "url" source is ignored, a ref that is
  // a number becomes an empty one, and a ref starting with a dash, an absolute path or a path with
  // ".." drops the entry.
  json catalogue = {{"plugins", json::array({
      {{"name", "one"}, {"description", "from the catalogue"}, {"source", "././plugins/one"}},
      {{"name", "evil"}, {"source", "../evil"}},
      {{"name", "climb"}, {"source", "plugins/../../evil"}},
      {{"name", "linked"}, {"source", "./link"}},
      {{"name", "empty"}, {"source", "./not-a-plugin"}},
      {{"name", "gone"}, {"source", "./missing"}},
      {{"name", "with space"}, {"description", "catalogue"}, {"source", "./plugins/named"}},
      {{"name", "kept"}, {"source", "plugins/kept"}},
      {{"name", "gh"}, {"description", "far"}, {"version", "2"},
       {"source", {{"source", "github"}, {"repo", "owner/repo"}, {"path", "sub"}, {"ref", "v1"}}}},
      {{"name", "sub"}, {"source", {{"source", "git-subdir"}, {"url", "https://h/r.git"}, {"path", "p/q"}}}},
      {{"name", "plain"}, {"source", {{"source", "url"}, {"url", "https://h/plain.git"}, {"path", "ignored"}}}},
      {{"name", "kept"}, {"source", {{"source", "url"}, {"url", "https://h/kept.git"}, {"ref", 7}}}},
      {{"name", "opt-ref"}, {"source", {{"source", "github"}, {"repo", "o/r"}, {"ref", "-x"}}}},
      {{"name", "abs-path"}, {"source", {{"source", "github"}, {"repo", "o/r"}, {"path", "/etc"}}}},
      {{"name", "dotdot"}, {"source", {{"source", "github"}, {"repo", "o/r"}, {"path", "a/../b"}}}},
      {{"name", "http"}, {"source", {{"source", "url"}, {"url", "http://h/r.git"}}}},
      {{"name", "scp"}, {"source", {{"source", "url"}, {"url", "git@h:r.git"}}}},
      {{"name", "far space"}, {"source", {{"source", "url"}, {"url", "https://h/r.git"}}}},
      {{"name", "odd"}, {"source", {{"source", "svn"}, {"url", "https://h/r"}}}},
      {{"name", "number"}, {"source", 5}},
      "not an object",
      {{"name", "no-source"}},
  })}};
  write_file(market / ".claude-plugin/marketplace.json", catalogue.dump());

  json expected = json::array({
      entry("one", "././plugins/one", {{"description", "from the catalogue"}, {"commands", 1}}),
      entry("named", "./plugins/named", {{"description", "own"}}),
      entry("kept", "plugins/kept", {{"commands", 1}, {"installed", true}}),
      entry("gh", remote_path("https://git.example/owner/repo.git", "sub", "v1"),
            {{"description", "far"}, {"version", "2"}, {"remote", "git.example/owner/repo/sub"}}),
      entry("sub", remote_path("https://h/r.git", "p/q", ""), {{"remote", "h/r/p/q"}}),
      entry("plain", remote_path("https://h/plain.git", "", ""), {{"remote", "h/plain"}}),
      entry("kept", remote_path("https://h/kept.git", "", ""), {{"installed", true}, {"remote", "h/kept"}}),
  });
  json preview = ok("plugin_preview", {{"source", market.string()}});
  EXPECT_EQ(preview["source"], market.string());
  // Stops the test on a different count, because the loop below indexes the answer by the
  // positions of `expected`.
  ASSERT_EQ(preview["plugins"].size(), expected.size()) << preview["plugins"].dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(preview["plugins"][i], expected[i]) << i;
}

TEST_F(PluginCommands, PreviewRefusals) {
  fs::create_directories(m_dir / "empty");
  write_file(m_dir / "broken/.claude-plugin/marketplace.json", "{");
  write_file(m_dir / "a-file");
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"", "укажите папку или ссылку на git-репозиторий"},
      {"  \t\n", "укажите папку или ссылку на git-репозиторий"},
      {"~/x", "папки ~/x нет"},
      {" relative/nowhere ", "папки relative/nowhere нет"},
      {(m_dir / "a-file").string(), "папки " + (m_dir / "a-file").string() + " нет"},
      {(m_dir / "empty").string(), kNoPlugin},
      {(m_dir / "broken").string(), kNoPlugin},
      // Code fetched unencrypted from another machine is never installed: no git runs for it.
      {"http://example.org/x.git", "по http:// плагин не скачать — нужен https:// или ssh"},
      {"http://127.0.0.1.example.org/x.git", "по http:// плагин не скачать — нужен https:// или ssh"},
      {"http://user@10.0.0.1:80/x.git", "по http:// плагин не скачать — нужен https:// или ssh"},
      {"http://evil.example\\@127.0.0.1/x.git", "по http:// плагин не скачать — нужен https:// или ssh"},
      {"http://127.0.0.1@evil.example/x.git", "по http:// плагин не скачать — нужен https:// или ssh"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("plugin_preview", {{"source", c.source}}), c.message) << c.source;
  // Clones are made in this folder, so its absence shows that no refused source got as far as a
  // download.
  EXPECT_FALSE(fs::exists(data_dir() / "plugins/.staging"));
}

// A source with a plugin whose manifest names it otherwise, a ".git" folder, a link and a script.
fs::path make_tool_source(const TempDir& dir) {
  const fs::path source = dir / "source";
  write_file(source / ".claude-plugin/marketplace.json",
             R"({"plugins": [{"name": "tool", "source": "./plugins/tool"},
                             {"name": "other", "source": "./plugins/other"}]})");
  const fs::path tool = source / "plugins/tool";
  // The catalogue calls the plugin "tool" and the manifest "renamed"; the installed folder has to
  // take the second name.
  write_file(tool / "plugin.json", R"({"name": "renamed", "version": "1"})");
  write_file(tool / "commands/run.md", "first");
  write_file(tool / "bin/run.sh", "#!/bin/sh\n");
  ::chmod((tool / "bin/run.sh").c_str(), 0755);
  write_file(tool / ".git/config", "[core]\n");
  write_file(dir / "secret.txt", "secret");
  // The link points to a file outside the plugin. If it were followed or copied, leak.md would
  // appear in the installed plugin as a second command.
  fs::create_symlink(dir / "secret.txt", tool / "commands/leak.md");
  write_file(source / "plugins/other/agents/a.md");
  return source;
}

TEST_F(PluginCommands, InstallCopiesThePluginUnderItsNameAndReplacesItKeepingItsState) {
  const fs::path source = make_tool_source(m_dir);
  const fs::path target = data_dir() / "plugins/renamed";
  // `path` must be spelled exactly as the preview offers it, here as the catalogue writes it.
  json installed = ok("plugin_install", {{"source", source.string()}, {"path", "./plugins/tool"}});
  EXPECT_EQ(installed, (json{{"name", "renamed"}, {"description", ""}, {"version", "1"}, {"path", target.string()},
                             {"enabled", true}, {"commands", 1}, {"agents", 0}, {"skills", 0}, {"hooks", 0},
                             {"mcp", json::array()}}));
  EXPECT_EQ(read_file(target / "commands/run.md"), "first");
  EXPECT_FALSE(fs::exists(target / ".git"));
  // symlink_status looks at the link itself. A plain exists() follows links and would miss one
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "commands/leak.md")));
  struct stat info {};
  ASSERT_EQ(::stat((target / "bin/run.sh").c_str(), &info), 0);
  // The mask leaves only the permission bits, so this checks that the script is still executable
  // after the copy.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // Switched off, then installed again from a changed source: replaced, still off.
  ASSERT_EQ(ok("plugin_toggle", {{"name", "renamed"}, {"enabled", false}}), nullptr);
  write_file(source / "plugins/tool/commands/run.md", "second");
  // A file missing from the new source must vanish from the target as well, which tells a
  // replacement from a copy laid over the old folder.
  fs::remove(source / "plugins/tool/bin/run.sh");
  json again = ok("plugin_install", {{"source", source.string()}, {"path", "./plugins/tool"}});
  EXPECT_EQ(again["enabled"], false);
  EXPECT_EQ(read_file(target / "commands/run.md"), "second");
  EXPECT_FALSE(fs::exists(target / "bin/run.sh"));
  // Nothing hidden is left beside it.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(data_dir() / "plugins")) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"renamed"});

  // The source lost the chosen folder; a path never offered.
  fs::remove_all(source / "plugins/tool");
  // Three ways to the same refusal: the folder is gone, the folder exists but is offered as
  // "./plugins/other", and a remote text that the catalogue does not contain.
  for (const char* path : {"./plugins/tool", "plugins/other", "remote:{}"}) {
    EXPECT_EQ(refusal("plugin_install", {{"source", source.string()}, {"path", path}}), "плагин не найден в источнике");
  }
  // The refused installs left the installed copy untouched.
  EXPECT_EQ(read_file(target / "commands/run.md"), "second");
}

TEST_F(PluginCommands, RemoveToggleAndList) {
  // Names that are hidden or hold a path are refused for their form, with another message than a
  // well-formed name that is not installed.
  EXPECT_EQ(refusal("plugin_remove", {{"name", ".staging"}}), "неверное имя плагина");
  EXPECT_EQ(refusal("plugin_remove", {{"name", "../plugins"}}), "неверное имя плагина");
  EXPECT_EQ(refusal("plugin_remove", {{"name", "ghost"}}), "плагина «ghost» нет");

  // Switching a name nobody installed only writes the registry.
  EXPECT_EQ(ok("plugin_toggle", {{"name", "nobody"}, {"enabled", false}}), nullptr);
  EXPECT_EQ(json::parse(read_file(data_dir() / "plugins.json")), (json{{"disabled", {"nobody"}}}));
  EXPECT_FALSE(fs::exists(data_dir() / "plugins"));

  const fs::path source = make_tool_source(m_dir);
  ok("plugin_install", {{"source", source.string()}, {"path", "./plugins/other"}});
  ok("plugin_install", {{"source", source.string()}, {"path", "./plugins/tool"}});
  json listed = ok("plugins_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "other");
  EXPECT_EQ(listed[1]["name"], "renamed");

  // A switched-off plugin removed and installed again starts switched on.
  ok("plugin_toggle", {{"name", "renamed"}, {"enabled", false}});
  EXPECT_EQ(ok("plugin_remove", {{"name", "renamed"}}), nullptr);
  EXPECT_FALSE(fs::exists(data_dir() / "plugins/renamed"));
  // Removing a plugin also takes its name out of the disabled list and leaves the other names
  // there. Without that, the install below would come back switched off.
  EXPECT_EQ(json::parse(read_file(data_dir() / "plugins.json")), (json{{"disabled", {"nobody"}}}));
  EXPECT_EQ(ok("plugins_list").size(), 1u);
  EXPECT_EQ(ok("plugin_install", {{"source", source.string()}, {"path", "./plugins/tool"}})["enabled"], true);
}

}  // namespace
}  // namespace plugin_commands_test

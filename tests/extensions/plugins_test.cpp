/*
 * Builds plugin folders by hand and checks what the program reads from them. The listing tests
 * cover which folders count as plugins, how their parts are counted and how plugins.json switches
 * them off. The remaining tests follow the ${CLAUDE_PLUGIN_ROOT} placeholder: in .mcp.json it is
 * replaced in the values, while in hook commands it is replaced only where the shell would read
 * the folder's path unchanged. One of them runs the loaded hook to prove that both ways give the
 * script the same path.
 */
#include "extensions/plugins.hpp"

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

constexpr const char* kServer = R"({"command": "srv"})";

TEST(InstalledPlugins, ListsValidFoldersWithTheirParts) {
  TempDir dir;
  const fs::path plugins = dir / "plugins";
  // A broken first manifest hides a valid one at the root; the folder is a plugin by "commands".
  write_file(plugins / "broken/.claude-plugin/plugin.json", "{");
  // Only the first manifest found is read, even when it does not parse, so neither "root" nor "1"
  // may appear in the listing.
  write_file(plugins / "broken/plugin.json", R"({"description": "root", "version": "1"})");
  write_file(plugins / "broken/commands/a.md");
  write_file(plugins / "broken/commands/b.txt");
  // Neither .txt nor the upper-case .MD counts as a command, which leaves one of the three files.
  write_file(plugins / "broken/commands/c.MD");
  // Not listed: a name with a space, a hidden name, a folder holding one Markdown file only.
  write_file(plugins / "a b/plugin.json", R"({"description": "x"})");
  write_file(plugins / ".x/plugin.json", R"({"description": "x"})");
  write_file(plugins / "readme-only/README.md");
  write_file(plugins / "stray-file");
  // MCP servers under "mcpServers", at the top, or an array of them.
  write_file(plugins / "nested/.mcp.json", fmt::format(R"({{"mcpServers": {{"zeta": {0}, "alpha": {0}}}}})", kServer));
  write_file(plugins / "top/.mcp.json", fmt::format(R"({{"b": {0}, "a": {0}}})", kServer));
  // An array gives its servers no names, so the plugin is listed with an empty `mcp`.
  write_file(plugins / "array/.mcp.json", R"({"mcpServers": [{"command": "srv"}]})");
  // A manifest from the program's own folder, skills and agents, hooks.
  write_file(plugins / "p/.velmo-plugin/plugin.json", R"({"name": "other", "description": "d", "version": 2})");
  write_file(plugins / "p/agents/one.md");
  write_file(plugins / "p/skills/s1/SKILL.md");
  // A skill folder counts only with a SKILL.md in it, so "s2" adds nothing.
  write_file(plugins / "p/skills/s2/notes.md");
  write_file(plugins / "p/hooks/hooks.json", R"({"Stop": [{"hooks": [{"command": "a"}, {"command": "b"}]}]})");
  // The number is skipped and names are compared whole: "nested-not" does not switch off "nested".
  write_file(dir / "plugins.json", R"({"disabled": [1, "p", "nested-not"]})");

  std::vector<PluginInfo> listed = list_installed_plugins(dir.path());
  std::vector<std::string> names;
  for (const PluginInfo& info : listed) names.push_back(info.name);
  ASSERT_EQ(names, (std::vector<std::string>{"array", "broken", "nested", "p", "top"}));

  json broken = listed[1];
  EXPECT_EQ(broken, (json{{"name", "broken"}, {"description", ""}, {"version", ""},
                          {"path", (plugins / "broken").string()}, {"enabled", true}, {"commands", 1},
                          {"agents", 0}, {"skills", 0}, {"hooks", 0}, {"mcp", json::array()}}));
  EXPECT_EQ(listed[0].mcp, std::vector<std::string>{});
  EXPECT_EQ(listed[2].mcp, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(listed[4].mcp, (std::vector<std::string>{"a", "b"}));
  const PluginInfo& p = listed[3];
  EXPECT_EQ(p.description, "d");
  EXPECT_EQ(p.version, "");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.agents, 1u);
  EXPECT_EQ(p.skills, 1u);
  // Counts the commands, not the events or groups: one event with one group gives two.
  EXPECT_EQ(p.hooks, 2u);

  std::vector<std::string> enabled;
  for (const EnabledPlugin& plugin : enabled_plugins(dir.path())) {
    enabled.push_back(plugin.name);
    EXPECT_EQ(plugin.root, plugins / plugin.name);
  }
  EXPECT_EQ(enabled, (std::vector<std::string>{"array", "broken", "nested", "top"}));
}

TEST(PluginsJson, KeepsOnlyTheSortedDisabledNames) {
  TempDir dir;
  const fs::path file = dir / "plugins.json";
  write_file(file, R"({"disabled": ["m"], "other": true})");
  // Each update rewrites the whole file: the key "other" is lost, and "ghost" is sorted in before
  // "m".
  ASSERT_TRUE(update_plugins_json(dir.path(), "ghost", false));
  EXPECT_EQ(read_file(file), "{\n  \"disabled\": [\n    \"ghost\",\n    \"m\"\n  ]\n}\n");
  // Switching on a name that is not in the list succeeds and leaves the same text.
  ASSERT_TRUE(update_plugins_json(dir.path(), "absent", true));
  EXPECT_EQ(read_file(file), "{\n  \"disabled\": [\n    \"ghost\",\n    \"m\"\n  ]\n}\n");
  ASSERT_TRUE(update_plugins_json(dir.path(), "m", true));
  EXPECT_EQ(read_disabled_plugins(dir.path()), std::set<std::string>{"ghost"});

  // A file in the place of the data directory makes the save fail for root as well, which missing
  // write permission would not.
  write_file(dir / "blocked", "a file where the data directory should be");
  auto failed = update_plugins_json(dir / "blocked", "x", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "не удалось сохранить plugins.json: Not a directory");
}

TEST(PluginMcpJson, ThePlaceholderIsReplacedInEveryText) {
  TempDir dir;
  const fs::path root = dir / "my dir/plugins/p";
  write_file(root / ".mcp.json", R"({"mcpServers": {"${CLAUDE_PLUGIN_ROOT}": {"command": "${CLAUDE_PLUGIN_ROOT}/bin",
      "args": ["--root=${CLAUDE_PLUGIN_ROOT}", 3, "${CLAUDE_PLUGIN_ROOT}${CLAUDE_PLUGIN_ROOT}"],
      "env": {"ROOT": "${CLAUDE_PLUGIN_ROOT}"}}}})");
  const std::string r = root.string();
  auto value = read_plugin_mcp_json(root);
  ASSERT_TRUE(value);
  // The key keeps its placeholder and the number 3 passes unchanged; a text with two placeholders
  // has both replaced.
  EXPECT_EQ(*value, (json{{"mcpServers", {{"${CLAUDE_PLUGIN_ROOT}", {{"command", r + "/bin"},
                                                                         {"args", {"--root=" + r, 3, r + r}},
                                                                         {"env", {{"ROOT", r}}}}}}}}));
  write_file(root / ".mcp.json", "{");
  EXPECT_FALSE(read_plugin_mcp_json(root));
}

// The folder goes into a hook's shell text only where the shell reads it as it stands; elsewhere
// the shell expands the placeholder from the hook's environment.
TEST(PluginHooks, TheFolderReachesTheShellAsItIs) {
  struct Case {
    const char* data_dir;
    bool replaced;
  };
  // A space, quotes, a dollar sign or backticks would change meaning if pasted into shell text.
  // With the placeholder left in, the shell expands it inside the double quotes and does not
  // interpret the result again, so `dir` is not run as a command.
  const Case cases[] = {{"plain-dir", true}, {"my dir", false}, {R"(it's "my" $HOME `dir`)", false}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir / c.data_dir / "plugins" / "p";
    write_file(root / "h.sh", "echo ran \"$1\"\n");
    write_file(root / "hooks/hooks.json", R"({"hooks": {"PreToolUse": [{"hooks": [
        {"command": "sh \"${CLAUDE_PLUGIN_ROOT}/h.sh\" \"${CLAUDE_PLUGIN_ROOT}\""}]}]}})");
    std::vector<HookEntry> hooks = load_plugin_hooks(root);
    ASSERT_EQ(hooks.size(), 1u) << c.data_dir;
    const std::string expected_command = c.replaced ? fmt::format("sh \"{0}/h.sh\" \"{0}\"", root.string())
                                                    : R"(sh "${CLAUDE_PLUGIN_ROOT}/h.sh" "${CLAUDE_PLUGIN_ROOT}")";
    EXPECT_EQ(hooks[0].command, expected_command) << c.data_dir;
    ASSERT_EQ(hooks[0].env.size(), 1u);
    EXPECT_EQ(hooks[0].env[0], (std::pair<std::string, std::string>{"CLAUDE_PLUGIN_ROOT", root.string()}));

    // Runs the command as shell text together with the hook's own environment; without the
    // variable, the two unreplaced commands would look for /h.sh.
    rt::ProcessOptions options{.argv = {"/bin/sh", "-c", hooks[0].command}, .stdout_mode = rt::Stdio::pipe};
    for (const auto& [name, value] : hooks[0].env) options.env[name] = value;
    auto run = rt::run_collect(options, {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << c.data_dir << ": " << run->err;
    EXPECT_EQ(run->out, "ran " + root.string() + "\n") << c.data_dir;
  }
}

TEST(PluginHooks, APlainFolderReplacesEveryPlaceholder) {
  TempDir dir;
  const fs::path root = dir / "plugins" / "p";
  // Here the events stand at the top of the file, while the test above wraps them in "hooks"; both
  // forms load.
  write_file(root / "hooks/hooks.json",
             R"({"Stop": [{"hooks": [{"command": "${CLAUDE_PLUGIN_ROOT}/a ${CLAUDE_PLUGIN_ROOT}/b"}]}]})");
  std::vector<HookEntry> hooks = load_plugin_hooks(root);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].command, root.string() + "/a " + root.string() + "/b");

  // "(" is not a valid regular expression, and the hook is left out instead of being loaded with a
  // matcher that cannot work.
  write_file(root / "hooks/hooks.json", R"({"Stop": [{"matcher": "(", "hooks": [{"command": "a"}]}]})");
  EXPECT_TRUE(load_plugin_hooks(root).empty());
}

}  // namespace
}  // namespace plugins_test

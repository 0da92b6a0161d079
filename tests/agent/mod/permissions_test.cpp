#include "agent/mod/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/tools/project_files.hpp"
#include "mcp/mcp_tool.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmo {

void PrintTo(const PermissionDecision& decision, std::ostream* os) {
  constexpr const char* kinds[] = {"allow", "ask", "deny"};
  *os << kinds[static_cast<int>(decision.kind)];
  if (!decision.text.empty()) *os << "(" << decision.text << ")";
}

namespace permissions_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Mode = PermissionMode;
using Rules = std::vector<std::string>;

const PermissionDecision kAllow = PermissionDecision::allow();
const PermissionDecision kAsk = PermissionDecision::ask();
const PermissionDecision kPlanChanges = PermissionDecision::deny(std::string(kPlanRefusalForChanges));
const PermissionDecision kPlanComputer = PermissionDecision::deny(std::string(kPlanRefusalForComputer));
const PermissionDecision kPlanMcp = PermissionDecision::deny(std::string(kPlanRefusalForMcp));
const PermissionDecision kPlanBrowser = PermissionDecision::deny(std::string(kPlanRefusalForBrowser));

// A real project folder with links out of it, a fake home beside it with its secrets and the
// program's data folder in that home.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo::testing::write_file(project / "src/a.c", "int a;\n");
    velmo::testing::write_file(home / ".bashrc", "alias x=y\n");
    velmo::testing::write_file(home / ".ssh/id_rsa", "key\n");
    velmo::testing::write_file(data_dir / "hooks.json", "{}\n");
    fs::create_symlink(home / ".bashrc", project / "rc");
    fs::create_symlink(home / ".ssh/id_rsa", project / "key");
    fs::create_symlink("src", project / "inner");
  }

  PermissionDecision judge(Mode mode, std::string_view tool, const json& input, const Rules& rules,
                           const tools::ProjectFiles& on) const {
    return judge_tool_call({.name = tool, .input = input, .files = on, .data_dir = data_dir}, mode, rules);
  }
  PermissionDecision judge(Mode mode, std::string_view tool, const json& input, const Rules& rules = {}) const {
    return judge(mode, tool, input, rules, files);
  }

  velmo::testing::TempDir tmp;
  fs::path project = tmp / "project";
  fs::path home = tmp / "home";
  fs::path data_dir = home / ".velmo";
  tools::LocalProjectFiles files{project};
  tools::LocalProjectFiles home_project{home};
  velmo::testing::ScopedEnv m_home{"HOME", home.c_str()};
};

json command(const char* text) { return json{{"command", text}}; }
json file(const std::string& path) { return json{{"file_path", path}}; }
json action(const char* name) { return json{{"action", name}}; }
json action_at(const char* name, const char* url) { return json{{"action", name}, {"url", url}}; }

TEST_F(Permissions, BuiltInToolsByMode) {
  struct Case {
    Mode mode;
    const char* tool;
    json input;
    Rules rules;
    PermissionDecision expected;
  };
  const Rules ls = {"Bash(ls:*)"};
  const std::vector<Case> cases = {
      {Mode::bypass, "Bash", command("rm -rf /"), {}, kAllow},
      {Mode::bypass, "Edit", file("/etc/passwd"), {}, kAllow},
      {Mode::bypass, "Computer", action("left_click"), {}, kAllow},

      {Mode::default_mode, "Bash", command("ls src"), ls, kAllow},
      {Mode::default_mode, "Bash", command("ls"), ls, kAllow},
      {Mode::default_mode, "Bash", command("  ls src\t"), ls, kAllow},
      {Mode::default_mode, "Bash", command("lsx"), ls, kAsk},
      {Mode::default_mode, "Bash", command("ls && rm -rf x"), ls, kAsk},
      {Mode::default_mode, "Bash", command("ls | tee log"), ls, kAsk},
      {Mode::default_mode, "Bash", command("ls $(rm x)"), ls, kAsk},
      // A prefix rule stored for a program that runs code covers no other command of it.
      {Mode::default_mode, "Bash", command("npm test"), {"Bash(npm:*)"}, kAsk},
      {Mode::default_mode, "Bash", command("npm run evil"), {"Bash(npm run:*)"}, kAsk},
      {Mode::default_mode, "Bash", command("git -c alias.x=!sh x"), {"Bash(git:*)"}, kAsk},
      {Mode::default_mode, "Bash", command("git status --short"), {"Bash(git status:*)"}, kAllow},
      {Mode::default_mode, "Bash", command("npm test && echo ok"), {"Bash(npm test && echo ok)"}, kAllow},
      {Mode::default_mode, "Bash", command("npm test && echo no"), {"Bash(npm test && echo ok)"}, kAsk},
      {Mode::default_mode, "Bash", json::object(), {"Bash(:*)"}, kAllow},
      {Mode::default_mode, "Bash", command("ls"), {"Bash(:*)"}, kAsk},

      {Mode::default_mode, "Glob", json{{"pattern", "*.c"}}, {}, kAllow},
      {Mode::default_mode, "Grep", json{{"pattern", "a"}, {"path", "src"}}, {}, kAllow},
      {Mode::default_mode, "Read", file("src/a.c"), {}, kAllow},
      {Mode::default_mode, "Read", file("/etc/hosts"), {}, kAsk},
      {Mode::default_mode, "Read", file("/etc/hosts"), {"Read"}, kAsk},
      {Mode::default_mode, "Read", file("/etc/hosts"), {"Read(/etc/hosts)"}, kAllow},
      {Mode::default_mode, "Grep", json{{"pattern", "a"}, {"path", "/etc"}}, {}, kAsk},
      {Mode::default_mode, "Edit", file("src/a.c"), {}, kAsk},
      {Mode::default_mode, "Edit", file("/etc/hosts"), {"Edit"}, kAsk},
      {Mode::default_mode, "Edit", file("src/a.c"), {"Edit"}, kAllow},
      {Mode::default_mode, "Edit", file("/etc/hosts"), {"Edit(/etc/hosts)"}, kAllow},
      {Mode::default_mode, "Write", file("src/b.c"), {"Edit"}, kAsk},

      {Mode::accept_edits, "Edit", file("src/a.c"), {}, kAllow},
      {Mode::accept_edits, "Write", file("new/b.c"), {}, kAllow},
      {Mode::accept_edits, "Edit", file("../outside.c"), {}, kAsk},
      {Mode::accept_edits, "Bash", command("make"), {}, kAsk},

      {Mode::plan, "Bash", command("ls src"), ls, kPlanChanges},
      {Mode::plan, "Edit", file("src/a.c"), {"Edit"}, kPlanChanges},
      {Mode::plan, "Write", file("src/a.c"), {"Write"}, kPlanChanges},
      {Mode::plan, "Browser", action("eval"), {"Browser(eval)"}, kPlanChanges},
      {Mode::plan, "Computer", action("screenshot"), {}, kAsk},
      {Mode::plan, "Computer", action("screenshot"), {"Computer"}, kAllow},
      {Mode::plan, "Computer", action("left_click"), {"Computer"}, kPlanComputer},
      {Mode::plan, "Read", file("src/a.c"), {}, kAllow},
      {Mode::plan, "WebFetch", json{{"url", "https://Example.com/a"}}, {"WebFetch(example.com)"}, kAllow},
      {Mode::plan, "Browser", action_at("open", "https://docs.example.com/"), {"Browser(docs.example.com)"}, kAllow},
      {Mode::plan, "Browser", action_at("open", "https://docs.example.com/"), {"Browser(example.com)"}, kAsk},
      {Mode::plan, "TodoWrite", json::object(), {}, kAllow},
      // In plan mode the browser only reads pages.
      {Mode::plan, "Browser", action("click"), {"Browser(127.0.0.1)"}, kPlanBrowser},
      {Mode::plan, "Browser", action("type"), {}, kPlanBrowser},
      {Mode::plan, "Browser", action("snapshot"), {}, kAllow},
      {Mode::plan, "Browser", action("screenshot"), {}, kAllow},
      {Mode::plan, "Browser", action("back"), {}, kAllow},
      {Mode::plan, "Browser", action("close"), {}, kAllow},
      {Mode::accept_edits, "Browser", action("click"), {}, kAllow},

      {Mode::default_mode, "WebFetch", json::object(), {"WebFetch(example.com)"}, kAsk},
      {Mode::default_mode, "Browser", action("eval"), {}, kAsk},
      {Mode::default_mode, "Browser", action("eval"), {"Browser(eval)"}, kAllow},
      {Mode::default_mode, "Browser", action("scroll"), {}, kAllow},
      {Mode::default_mode, "Browser", json::object(), {}, kAllow},
      {Mode::default_mode, "Computer", json::object(), {}, kAsk},

      {Mode::guarded, "WebFetch", json{{"url", "https://example.com/"}}, {}, kAllow},
      {Mode::guarded, "Read", file("src/a.c"), {}, kAllow},
      {Mode::guarded, "Read", file("key"), {}, kAsk},
      {Mode::guarded, "Bash", command("ls src"), {}, kAllow},
      {Mode::guarded, "Bash", command("git push"), {}, kAsk},
      {Mode::guarded, "Bash", command("git push"), {"Bash(git push)"}, kAllow},
      {Mode::guarded, "Edit", file("/etc/hosts"), {}, kAsk},
      {Mode::guarded, "Edit", file("/etc/hosts"), {"Edit"}, kAsk},
      {Mode::guarded, "Edit", file("/etc/hosts"), {"Edit(/etc/hosts)"}, kAllow},
      {Mode::guarded, "Read", file("/etc/hosts"), {"Read"}, kAsk},
      {Mode::guarded, "Read", file("/etc/hosts"), {"Read(/etc/hosts)"}, kAllow},
      {Mode::guarded, "Computer", action("left_click"), {}, kAsk},
      {Mode::guarded, "Computer", action("left_click"), {"Computer"}, kAllow},
      // Guarded: this machine and internal networks are asked for, unless the host is a rule.
      {Mode::guarded, "Browser", action_at("open", "https://example.com/"), {}, kAllow},
      {Mode::guarded, "Browser", action_at("open", "http://127.0.0.1:8080/"), {}, kAsk},
      {Mode::guarded, "Browser", action_at("open", "http://localhost/"), {}, kAsk},
      {Mode::guarded, "Browser", action_at("open", "http://10.0.0.1/"), {"Browser(10.0.0.1)"}, kAllow},
      {Mode::guarded, "Browser", action_at("open", "http://10.0.0.1/"), {"Browser(10.0.0.2)"}, kAsk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.mode, c.tool, c.input, c.rules), c.expected)
        << wire_name(c.mode) << " " << c.tool << " " << c.input.dump() << " " << ::testing::PrintToString(c.rules);
  }
}

// A page the browser landed on by itself is judged as an "open" of its address would be, without
// asking; in guarded mode only there is the address's kind asked for.
TEST(BrowserLanding, AsAnOpenOfTheAddressWithoutAsking) {
  struct Case {
    Mode mode;
    const char* url;
    Rules rules;
    bool internal;
    bool expected;
  };
  const Rules local = {"Browser(127.0.0.1)"};
  const std::vector<Case> cases = {
      {Mode::bypass, "http://127.0.0.1:9/secret", {}, true, true},
      {Mode::default_mode, "http://127.0.0.1:9/secret", {}, true, false},
      {Mode::default_mode, "https://example.com/", {}, false, false},
      {Mode::default_mode, "http://127.0.0.1:9/secret", local, true, true},
      {Mode::accept_edits, "http://127.0.0.1:9/secret", {"Browser(localhost)"}, true, false},
      {Mode::plan, "http://127.0.0.1:9/secret", local, true, true},
      {Mode::plan, "https://example.com/", {}, false, false},
      {Mode::guarded, "https://example.com/", {}, false, true},
      {Mode::guarded, "http://127.0.0.1:9/secret", {}, true, false},
      {Mode::guarded, "http://127.0.0.1:9/secret", local, true, true},
      {Mode::guarded, "blob:https://example.com/1", {}, false, false},
      {Mode::guarded, "", {}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_may_land(c.mode, c.url, c.rules, [&] { return c.internal; }), c.expected)
        << wire_name(c.mode) << " " << c.url << " " << ::testing::PrintToString(c.rules);
  }
}

TEST_F(Permissions, McpToolsByHintAndRule) {
  struct Case {
    Mode mode;
    bool read_only;
    Rules rules;
    PermissionDecision expected;
  };
  const std::string name = "mcp__files__write";
  const std::vector<Case> cases = {
      {Mode::bypass, false, {}, kAllow},    {Mode::default_mode, true, {}, kAsk},
      {Mode::accept_edits, true, {}, kAsk}, {Mode::default_mode, false, {name}, kAllow},
      {Mode::plan, true, {}, kAsk},         {Mode::plan, false, {}, kPlanMcp},
      {Mode::plan, false, {name}, kAllow},  {Mode::plan, false, {"mcp__files__read"}, kPlanMcp},
      {Mode::guarded, true, {}, kAllow},    {Mode::guarded, false, {}, kAsk},
  };
  for (const Case& c : cases) {
    const McpTool tool{.server = "files", .name = "write", .read_only = c.read_only};
    const json input = file("/etc/hosts");
    const PermissionDecision got = judge_tool_call(
        {.mcp = &tool, .name = name, .input = input, .files = files, .data_dir = data_dir}, c.mode, c.rules);
    EXPECT_EQ(got, c.expected) << wire_name(c.mode) << " read_only=" << c.read_only << " "
                               << ::testing::PrintToString(c.rules);
  }
}

// Links are followed: a write is judged by the file it changes, a read by whether that file
// holds secrets; the data folder is never the project's, even with the project at home.
TEST_F(Permissions, LinksAndTheDataFolderLeadOutOfTheProject) {
  struct Case {
    Mode mode;
    const char* tool;
    json input;
    bool at_home;
    PermissionDecision expected;
  };
  const std::vector<Case> cases = {
      {Mode::accept_edits, "Edit", file("rc"), false, kAsk},
      {Mode::accept_edits, "Write", file("rc"), false, kAsk},
      {Mode::accept_edits, "Edit", file("inner/a.c"), false, kAllow},
      {Mode::accept_edits, "Edit", file((data_dir / "hooks.json").string()), true, kAsk},
      {Mode::accept_edits, "Write", file(".velmo/settings.json"), true, kAsk},
      {Mode::accept_edits, "Edit", file(".bashrc"), true, kAllow},
      {Mode::default_mode, "Read", file("key"), false, kAsk},
      {Mode::default_mode, "Grep", json{{"pattern", "a"}, {"path", "key"}}, false, kAsk},
      {Mode::default_mode, "Read", file("rc"), false, kAllow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.mode, c.tool, c.input, {}, c.at_home ? home_project : files), c.expected)
        << wire_name(c.mode) << " " << c.tool << " " << c.input.dump() << (c.at_home ? " at home" : "");
  }
  // The same data folder reached through a link in the project.
  fs::create_symlink(data_dir, home / "state");
  EXPECT_EQ(judge(Mode::accept_edits, "Edit", file("state/hooks.json"), {}, home_project), kAsk);
  // A project opened through a link still holds its own files.
  fs::create_symlink(project, tmp / "via");
  const tools::LocalProjectFiles via{tmp / "via"};
  EXPECT_EQ(judge(Mode::accept_edits, "Edit", file("src/a.c"), {}, via), kAllow);
  EXPECT_EQ(judge(Mode::accept_edits, "Edit", file("rc"), {}, via), kAsk);
}

TEST_F(Permissions, OfferedRules) {
  struct Case {
    const char* tool;
    json input;
    std::optional<std::string> expected;
  };
  const std::string outside = (tmp / "notes.txt").string();
  const std::vector<Case> cases = {
      {"Bash", command("ls -la src"), "Bash(ls:*)"},
      {"Bash", command(" cat\ta.txt  "), "Bash(cat:*)"},
      {"Bash", command(" git\tstatus  "), "Bash(git status:*)"},
      {"Bash", command("git -C x status"), "Bash(git -C x status)"},
      {"Bash", command("git log -1"), "Bash(git log -1)"},
      {"Bash", command("npm run build"), "Bash(npm run build)"},
      {"Bash", command("npm --version"), "Bash(npm --version)"},
      {"Bash", command("make test"), "Bash(make test)"},
      {"Bash", command("/usr/bin/awk -f x.awk"), "Bash(/usr/bin/awk -f x.awk)"},
      {"Bash", command("LD_PRELOAD=x.so ls"), "Bash(LD_PRELOAD=x.so ls)"},
      {"Bash", command("'awk' -f x.awk"), "Bash('awk' -f x.awk)"},
      {"Bash", command("a\\wk -f x.awk"), "Bash(a\\wk -f x.awk)"},
      {"Bash", command("$AWK -f x.awk"), "Bash($AWK -f x.awk)"},
      {"Bash", command("/usr/bin/aw? -f x.awk"), "Bash(/usr/bin/aw? -f x.awk)"},
      {"Bash", command("ls ${x@P}"), "Bash(ls ${x@P})"},
      {"Bash", command("echo a; echo b"), "Bash(echo a; echo b)"},
      {"Bash", command("  "), "Bash(:*)"},
      {"Bash", command("python3 x.py"), "Bash(python3 x.py)"},
      {"Bash", command("bash -c 'rm -rf x'"), "Bash(bash -c 'rm -rf x')"},
      {"Bash", command("env"), "Bash(env)"},
      {"Bash", command("sudo make install"), "Bash(sudo make install)"},
      {"Bash", json{{"command", 5}}, std::nullopt},
      {"Read", file(outside), fmt::format("Read({})", outside)},
      {"Read", file("src/a.c"), "Read(project)"},
      {"Glob", json::object(), "Read(project)"},
      {"Grep", json{{"path", outside}, {"file_path", "src/a.c"}}, std::nullopt},
      {"Grep", json{{"path", (tmp / "notes.txt").parent_path().string()}}, std::nullopt},
      {"Edit", file("src/a.c"), "Edit(project)"},
      {"Write", file("src/new.c"), "Write(project)"},
      // A link in the project is judged by the file it reaches.
      {"Edit", file("inner/a.c"), "Edit(project)"},
      {"Write", file(outside), fmt::format("Write({})", outside)},
      {"Computer", action("left_click"), "Computer"},
      {"WebFetch", json{{"url", " https://Example.COM:8443/a "}}, "WebFetch(example.com)"},
      {"WebFetch", json{{"url", "not a url"}}, std::nullopt},
      {"Browser", action_at("open", "https://Docs.example.com/x"), "Browser(docs.example.com)"},
      {"Browser", action("open"), std::nullopt},
      {"Browser", action("eval"), "Browser(eval)"},
      {"Browser", action("scroll"), std::nullopt},
      {"mcp__files__write", json::object(), "mcp__files__write"},
      {"TodoWrite", json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allow_rule_for_call({.name = c.tool, .input = c.input, .files = files, .data_dir = data_dir}),
              c.expected)
        << c.tool << " " << c.input.dump();
  }
}

// The rule offered for a command allows that command, and nothing that its program, given other
// arguments, would run: each attack is run by bash in a scratch folder, where it makes the file
// "made", to show that it is real.
TEST_F(Permissions, AlwaysOnACommandCoversNoHiddenCode) {
  struct Case {
    const char* command;      // answered "always"
    const char* not_allowed;  // runs code, which makes the file "made"
  };
  const std::vector<Case> cases = {
      {"ls -la", "ls ${x:=$'\\x24(touch made)'} ${x@P}"},
      {"ls -la", "ls ${a[$'\\x24(touch made)']}"},
      {"ls -la", "ls ${y:=$'a[\\x24(touch made)]'} ${!y}"},
      {"ls -la", "ls ${y:=$'a[\\x24(touch made)]'} $((y))"},
      {"awk '{print $1}' a.txt", "awk 'BEGIN{system(\"touch made\")}'"},
      {"sed -n 1p a.txt", "sed -n '1e touch made' a.txt"},
      {"find . -name a.txt", "find . -name a.txt -exec touch made {} +"},
      {"git -C . status", "git -c alias.x='!touch made' x"},
      {"npm run build", "npm exec --yes -- touch made"},
      {"make test", "make --eval=$'x:\\n\\ttouch made' x"},
      {"tar -tf a.tar", "tar -cf x.tar a.txt --checkpoint=1 --checkpoint-action=exec='touch made'"},
      {"printf x", "printf -v 'a[$(touch made)]' x"},
  };
  const fs::path scratch = tmp / "scratch";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_allowed);
    const auto rule = allow_rule_for_call({.name = "Bash", .input = command(c.command), .files = files});
    ASSERT_TRUE(rule);
    const Rules rules = {*rule};
    EXPECT_TRUE(bash_rule_allows(rules, c.command)) << *rule;
    EXPECT_FALSE(bash_rule_allows(rules, c.not_allowed)) << *rule;
    EXPECT_EQ(judge(Mode::default_mode, "Bash", command(c.not_allowed), rules), kAsk) << *rule;
    if (std::string_view(c.not_allowed).starts_with("npm")) continue;  // it would reach the registry
    fs::remove_all(scratch);
    velmo::testing::write_file(scratch / "a.txt", "a\n");
    velmo::testing::run_program(
        {"bash", "-c", fmt::format("cd '{}' && ( {} ) >/dev/null 2>&1; true", scratch.string(), c.not_allowed)});
    EXPECT_TRUE(fs::exists(scratch / "made")) << "the stand-in did not run code";
  }
  // Their harmless twins stay allowed by a prefix rule that may widen.
  const Rules ls = {"Bash(ls:*)", "Bash(git status:*)"};
  for (const char* twin : {"ls ${HOME}", "ls $HOME/x", "ls -la ${1} ${#}", "git status --short"})
    EXPECT_TRUE(bash_rule_allows(ls, twin)) << twin;
}

// "Always" on a file tool covers the project, or the one file outside it; a file with secrets
// or a shell's start-up file always asks, and bare rules stored before cover the project only.
TEST_F(Permissions, AlwaysOnOneFileCoversThatFileOnly) {
  velmo::testing::write_file(tmp / "notes.txt", "n\n");
  velmo::testing::write_file(tmp / "other.txt", "o\n");
  const std::string notes = (tmp / "notes.txt").string();
  const auto offered = [&](const char* tool, const json& input) {
    return allow_rule_for_call({.name = tool, .input = input, .files = files, .data_dir = data_dir});
  };
  EXPECT_EQ(offered("Edit", file((home / ".bashrc").string())), std::nullopt);
  EXPECT_EQ(offered("Edit", file("rc")), std::nullopt);  // a link to it
  EXPECT_EQ(offered("Read", file((home / ".ssh/id_rsa").string())), std::nullopt);
  EXPECT_EQ(offered("Write", file((home / ".config/autostart/x.desktop").string())), std::nullopt);

  struct Case {
    Mode mode;
    const char* tool;
    json input;
    Rules rules;
    PermissionDecision expected;
  };
  const Rules edit_project = {*offered("Edit", file("src/a.c"))};
  const Rules read_notes = {*offered("Read", file(notes))};
  const std::string bashrc = (home / ".bashrc").string();
  const std::vector<Case> cases = {
      {Mode::default_mode, "Edit", file("src/a.c"), edit_project, kAllow},
      {Mode::default_mode, "Edit", file((home / ".bashrc").string()), edit_project, kAsk},
      {Mode::default_mode, "Edit", file("rc"), edit_project, kAsk},
      {Mode::default_mode, "Edit", file((data_dir / "hooks.json").string()), edit_project, kAsk},
      {Mode::default_mode, "Write", file("src/a.c"), edit_project, kAsk},
      {Mode::default_mode, "Read", file(notes), read_notes, kAllow},
      {Mode::default_mode, "Grep", json{{"path", notes}}, read_notes, kAllow},
      {Mode::default_mode, "Read", file((tmp / "other.txt").string()), read_notes, kAsk},
      {Mode::default_mode, "Read", file((home / ".ssh/id_rsa").string()), read_notes, kAsk},
      {Mode::default_mode, "Grep", json{{"path", notes}, {"file_path", (home / ".bashrc").string()}}, read_notes,
       kAsk},
      {Mode::default_mode, "Edit", file(notes), read_notes, kAsk},
      {Mode::guarded, "Read", file("/etc/hostname"), {"Read(/etc/hosts)"}, kAsk},
      // A rule that names a start-up file or a secret, written by hand, still asks.
      {Mode::default_mode, "Edit", file(bashrc), {fmt::format("Edit({})", bashrc)}, kAsk},
      {Mode::default_mode, "Read", file("key"), {fmt::format("Read({})", (home / ".ssh/id_rsa").string())}, kAsk},
      // Bare rules from before: the project only.
      {Mode::default_mode, "Edit", file((home / ".bashrc").string()), {"Edit"}, kAsk},
      {Mode::default_mode, "Write", file("src/new.c"), {"Write"}, kAllow},
      {Mode::default_mode, "Read", file((home / ".ssh/id_rsa").string()), {"Read"}, kAsk},
      {Mode::guarded, "Read", file((home / ".ssh/id_rsa").string()), {"Read"}, kAsk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.mode, c.tool, c.input, c.rules), c.expected)
        << wire_name(c.mode) << " " << c.tool << " " << c.input.dump() << " " << ::testing::PrintToString(c.rules);
  }
}

TEST(PermissionRules, WhatARuleAllowsInWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bash(ls:*)", "команды, начинающиеся с «ls»"},
      {"Bash(git status:*)", "команды, начинающиеся с «git status»"},
      {"Bash(make test)", "ровно команду «make test»"},
      {"Bash(:*)", "только пустую команду"},
      {"Edit(project)", "правку файлов проекта"},
      {"Edit", "правку файлов проекта"},
      {"Write(/tmp/a b.txt)", "запись файла /tmp/a b.txt"},
      {"Read(/etc/hosts)", "чтение файла /etc/hosts"},
      {"WebFetch(example.com)", "загрузку страниц с example.com"},
      {"Browser(127.0.0.1)", "все страницы 127.0.0.1"},
      {"Browser(eval)", "скрипты на страницах браузера"},
      {"Computer", "управление компьютером"},
      {"Guard(работу с секретами|удаление файлов)", "работу с секретами, удаление файлов"},
      {"mcp__files__write_file", "инструмент «write_file» сервера «files»"},
  };
  for (const auto& [rule, words] : cases) EXPECT_EQ(describe_allow_rule(rule), words) << rule;
}

TEST(PermissionRules, Summaries) {
  const std::string long_command(300, 'x');
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  std::string cyrillic_cut;
  for (int i = 0; i < 120; ++i) cyrillic_cut += "ж";
  struct Case {
    json block;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"name", "Bash"}, {"input", {{"command", long_command}}}}, "Bash " + long_command.substr(0, 120)},
      {{{"name", "Bash"}, {"input", {{"command", cyrillic}}}}, "Bash " + cyrillic_cut},
      {{{"name", "Bash"}, {"input", {{"description", "List files"}, {"command", "ls"}}}}, "Bash List files"},
      {{{"name", "Read"}, {"input", {{"description", 5}, {"file_path", "/a/b"}}}}, "Read /a/b"},
      {{{"name", "TaskOutput"}, {"input", {{"task_id", "t1"}}}}, "TaskOutput t1"},
      {{{"name", "TodoWrite"}, {"input", {{"todos", json::array()}}}}, "TodoWrite"},
      {{{"name", "Glob"}}, "Glob"},
      {{{"name", 7}, {"input", {{"pattern", " *.c "}}}}, "*.c"},
      {json::array(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_tool_call(c.block), c.expected) << c.block.dump();
}

TEST(PermissionRules, UnknownModeNamesAreDefault) {
  for (const char* name : {"Plan", "", "auto", "bypass "}) EXPECT_EQ(parse_permission_mode(name), Mode::default_mode);
  EXPECT_EQ(parse_permission_mode("plan"), Mode::plan);
}

}  // namespace permissions_test
}  // namespace velmo

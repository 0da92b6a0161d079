// The import's apply step on the program's own start, over small home folders of other tools:
// the three lists for each kind of item, what lands in the data directory and what is left as
// it was, an imported server in the next list of servers, and an import beside a switch of
// another server in "mcp.json".
#include "startup/startup_fixture.hpp"
#include "support/fake_mcp_servers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace import_apply_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::FakeMcpServers;
using velmo::testing::read_file;
using velmo::testing::StartedProgram;
using velmo::testing::StartOptions;
using velmo::testing::write_file;

using Folder = std::function<void(const fs::path&)>;
using Strings = std::vector<std::string>;

std::string skill_text(const std::string& name) {
  return "---\nname: " + name + "\ndescription: does " + name + "\n---\nDo it.\n";
}

// The skill ends up with extra_files + 1 regular files, because SKILL.md counts too. The file
// limit case below depends on that sum.
void write_skill(const fs::path& home, const std::string& name, int extra_files = 0) {
  const fs::path folder = home / ".claude/skills" / name;
  write_file(folder / "SKILL.md", skill_text(name));
  for (int i = 0; i < extra_files; ++i) write_file(folder / "files" / (std::to_string(i) + ".txt"), "x");
}

void write_servers(const fs::path& file, const json& servers) { write_file(file, json{{"mcpServers", servers}}.dump()); }

// Counts regular files at every depth and leaves folders out. The iterator throws if the folder
// does not exist.
std::size_t files_under(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

// One import run: home fills the other tools' folders, data optionally fills the data directory
// beforehand, and ids are the picks in order. The three lists hold the expected answer lines, and
// an omitted list means that none are expected. The default for then does nothing, so it can be
// called without a check.
struct ApplyCase {
  std::string name;
  Folder home{};
  Folder data{};
  Strings ids{};
  Strings imported{};
  Strings skipped{};
  Strings errors{};  // each the start of its line: a parse message goes on with the parser's words
  std::function<void(const fs::path& home, const fs::path& data)> then = [](const fs::path&, const fs::path&) {};
};

// Starts a separate program for each case, so nothing carries over between them. Imported and
// skipped lines must match exactly and in order; errors must match in number and by prefix.
void run_case(const ApplyCase& c) {
  SCOPED_TRACE(c.name);
  StartOptions options;
  options.reveal_fallback = std::chrono::minutes(10);
  options.prepare_home = c.home;
  // Creates the data directory first, so that the case's own step finds it there. The case is held
  // by reference and outlives the program.
  options.prepare = [&](const fs::path& data) {
    fs::create_directories(data);
    if (c.data) c.data(data);
  };
  StartedProgram program(std::move(options));
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  const json result = program.ok("import_apply", {{"ids", c.ids}});
  EXPECT_EQ(result["imported"], json(c.imported));
  EXPECT_EQ(result["skipped"], json(c.skipped));
  // The count is fatal on mismatch because the loop below indexes the answer by the expected
  // positions.
  ASSERT_EQ(result["errors"].size(), c.errors.size()) << result["errors"];
  for (std::size_t i = 0; i < c.errors.size(); ++i)
    EXPECT_TRUE(result["errors"][i].get<std::string>().starts_with(c.errors[i])) << result["errors"][i];
  c.then(program.data_dir().parent_path() / "home", program.data_dir());
}

// Two days back, so any write to a file stamped with this time shows up as a newer time. It is
// computed once, which lets the stamp and the later check use the same value.
const fs::file_time_type kOldTime = fs::file_time_type::clock::now() - 48h;

TEST(ImportApply, OneLinePerPickedItem) {
  const std::string kimi_x = R"({"command":"kimi-x"})";
  const std::vector<ApplyCase> cases = {
      {.name = "nothing picked",
       .home = [](const fs::path& home) { write_skill(home, "s"); },
       .ids = {},
       .then =
           [](const fs::path&, const fs::path& data) {
             // An empty pick must not create even an empty folder or file.
             EXPECT_FALSE(fs::exists(data / "skills"));
             EXPECT_FALSE(fs::exists(data / "mcp.json"));
             EXPECT_FALSE(fs::exists(data / "CLAUDE.md"));
           }},
      {.name = "gone since the list was shown",
       .home = [](const fs::path& home) { write_skill(home, "s"); },
       .ids = {"skill:claude:gone"},
       .errors = {"не найдено: skill:claude:gone"}},
      {.name = "a skill picked twice, its link left behind and its .git kept",
       .home =
           [](const fs::path& home) {
             write_skill(home, "s");
             write_file(home / ".claude/skills/s/.git/HEAD", "ref: refs/heads/main\n");
             // The link points to a file inside the skill itself and is still not copied, while
             // the .git folder beside it is. The second pick of the same id finds the copy made by
             // the first and is reported as already there.
             fs::create_symlink(home / ".claude/skills/s/SKILL.md", home / ".claude/skills/s/link.md");
           },
       .ids = {"skill:claude:s", "skill:claude:s"},
       .imported = {"навык «s» (Claude Code)"},
       .skipped = {"навык «s» (Claude Code) — уже есть"},
       .then =
           [](const fs::path&, const fs::path& data) {
             EXPECT_EQ(read_file(data / "skills/s/SKILL.md"), skill_text("s"));
             EXPECT_TRUE(fs::exists(data / "skills/s/.git/HEAD"));
             // symlink_status looks at the link itself. A plain exists would follow it and report
             // a copied but dangling link as missing.
             EXPECT_FALSE(fs::exists(fs::symlink_status(data / "skills/s/link.md")));
           }},
      {.name = "2000 files copied, 2001 none",
       .home =
           [](const fs::path& home) {
             // With SKILL.md, "big" has 2000 + 1 = 2001 files and is refused, while "full" has
             // 1999 + 1 = 2000 and just fits.
             write_skill(home, "big", 2000);
             write_skill(home, "full", 1999);
           },
       .ids = {"skill:claude:big", "skill:claude:full"},
       .imported = {"навык «full» (Claude Code)"},
       .errors = {"навык «big» (Claude Code) — навык слишком большой (больше 2000 файлов или 50 МБ)"},
       .then =
           [](const fs::path&, const fs::path& data) {
             // A refused skill must leave no partly copied folder behind.
             EXPECT_FALSE(fs::exists(data / "skills/big"));
             EXPECT_EQ(files_under(data / "skills/full"), 2000u);
           }},
      {.name = "a command the user has stays, a subagent is copied whole",
       .home =
           [](const fs::path& home) {
             // The review command differs from the user's file of the same name, so an overwrite
             // would be visible in the text.
             write_file(home / ".claude/commands/review.md", "Review the diff.\n");
             write_file(home / ".claude/agents/helper.md", "---\nname: helper\n---\nHelp.\n");
           },
       .data = [](const fs::path& data) { write_file(data / "commands/review.md", "mine"); },
       .ids = {"command:claude:review", "agent:claude:helper"},
       .imported = {"субагент «helper» (Claude Code)"},
       .skipped = {"команда «review» (Claude Code) — уже есть"},
       .then =
           [](const fs::path& home, const fs::path& data) {
             EXPECT_EQ(read_file(data / "commands/review.md"), "mine");
             EXPECT_EQ(read_file(data / "agents/helper.md"), read_file(home / ".claude/agents/helper.md"));
           }},
      {.name = "two servers of one name, server lines after the others",
       .home =
           [&](const fs::path& home) {
             // Both tools define a server "x", with different commands to tell them apart. The
             // servers are picked before the command, yet the answer lists the command first.
             write_servers(home / ".claude/settings.json", {{"x", {{"command", "claude-x"}}}});
             write_file(home / ".kimi/mcp.json", json{{"mcpServers", {{"x", json::parse(kimi_x)}}}}.dump());
             write_file(home / ".claude/commands/review.md", "Review the diff.\n");
           },
       .ids = {"mcp:claude:x", "mcp:kimi:x", "command:claude:review"},
       .imported = {"команда «review» (Claude Code)", "MCP-сервер «x» (Claude Code)"},
       .skipped = {"MCP-сервер «x» (Kimi) — одноимённый сервер уже перенесён"},
       .then =
           [](const fs::path&, const fs::path& data) {
             const json stored = json::parse(read_file(data / "mcp.json"));
             // The first pick wins: "mcp:claude:x" comes before "mcp:kimi:x", whose line gives an
             // earlier import as the reason, not the user's own file.
             EXPECT_EQ(stored["mcpServers"]["x"]["command"], "claude-x");
             // The new file must have mode 0600 exactly: the owner reads and writes, and group and
             // others get nothing.
             EXPECT_EQ(fs::status(data / "mcp.json").permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::owner_write);
           }},
      {.name = "a name the user has: the file is not written",
       .home = [](const fs::path& home) { write_servers(home / ".kimi/mcp.json", {{"x", {{"command", "kimi-x"}}}}); },
       .data =
           [](const fs::path& data) {
             // The spacing is deliberately unlike what a JSON dump gives, so parsing the file and
             // writing it back would change its text.
             write_file(data / "mcp.json", "{ \"mcpServers\": { \"x\": { \"command\": \"mine\" } } }");
             fs::last_write_time(data / "mcp.json", kOldTime);
           },
       .ids = {"mcp:kimi:x"},
       .skipped = {"MCP-сервер «x» (Kimi) — уже есть"},
       .then =
           [](const fs::path&, const fs::path& data) {
             EXPECT_EQ(read_file(data / "mcp.json"), "{ \"mcpServers\": { \"x\": { \"command\": \"mine\" } } }");
             // Catches a rewrite with identical bytes, which the text comparison alone would miss.
             EXPECT_EQ(fs::last_write_time(data / "mcp.json"), kOldTime);
           }},
      {.name = "the user's mcp.json does not parse: one error, the skill still copied",
       .home =
           [](const fs::path& home) {
             // Two servers are picked but one error is expected, because the fault lies in the
             // file they share. The expected line stops before the path and the parser's message.
             write_servers(home / ".kimi/mcp.json", {{"x", {{"command", "kimi-x"}}}, {"y", {{"command", "kimi-y"}}}});
             write_skill(home, "s");
           },
       .data = [](const fs::path& data) { write_file(data / "mcp.json", "{ broken"); },
       .ids = {"mcp:kimi:x", "skill:claude:s", "mcp:kimi:y"},
       .imported = {"навык «s» (Claude Code)"},
       .errors = {"MCP-серверы — ошибка JSON в "},
       .then = [](const fs::path&, const fs::path& data) { EXPECT_EQ(read_file(data / "mcp.json"), "{ broken"); }},
      {.name = "a server with a problem never reaches the file",
       .home = [](const fs::path& home) { write_file(home / ".codex/config.toml", "[mcp_servers.x]\nargs = [\"a\"]\n"); },
       .ids = {"mcp:codex:x"},
       .errors = {"MCP-сервер «x» (Codex) — у stdio-сервера «x» нужна command"},
       .then = [](const fs::path&, const fs::path& data) { EXPECT_FALSE(fs::exists(data / "mcp.json")); }},
      {.name = "an about-me text past 32 KB is left as it was",
       .home = [](const fs::path& home) { write_file(home / ".codex/AGENTS.md", std::string(20000, 'a') + "\n"); },
       .data = [](const fs::path& data) { write_file(data / "CLAUDE.md", std::string(20000, 'b') + "\n"); },
       .ids = {"instructions:codex"},
       .errors = {"инструкции Codex — «О себе» — не больше 32 КБ"},
       .then =
           [](const fs::path&, const fs::path& data) {
             // Each text is 20001 bytes and would fit alone, but together they pass 40000. The
             // append is refused whole, so the user's text stays byte for byte.
             EXPECT_EQ(read_file(data / "CLAUDE.md"), std::string(20000, 'b') + "\n");
           }},
      {.name = "two tools with one text into an empty about-me file",
       .home =
           [](const fs::path& home) {
             // The texts differ only in the blank lines around them, so Kimi's counts as already
             // present once the one from Codex has been added.
             write_file(home / ".codex/AGENTS.md", "Be brief.\n");
             write_file(home / ".kimi/AGENTS.md", "\nBe brief.\n\n");
           },
       .ids = {"instructions:codex", "instructions:kimi"},
       .imported = {"инструкции Codex"},
       .skipped = {"инструкции Kimi — уже в «О себе»"},
       .then =
           [](const fs::path& home, const fs::path& data) {
             // An imported text goes under a heading with the tool's name and the full source
             // path, then a blank line. With no earlier text, the heading starts the file.
             EXPECT_EQ(read_file(data / "CLAUDE.md"),
                       "## Из Codex (" + (home / ".codex/AGENTS.md").string() + ")\n\nBe brief.\n");
           }},
      {.name = "appended after the user's own text",
       .home = [](const fs::path& home) { write_file(home / ".codex/AGENTS.md", "Be brief.\nUse tabs.\n"); },
       .data = [](const fs::path& data) { write_file(data / "CLAUDE.md", "I like tea.\n\n\n"); },
       .ids = {"instructions:codex"},
       .imported = {"инструкции Codex"},
       .then =
           [](const fs::path& home, const fs::path& data) {
             // The three newlines that end the user's text shrink to one blank line before the
             // heading, while the words themselves stay as they were.
             EXPECT_EQ(read_file(data / "CLAUDE.md"), "I like tea.\n\n## Из Codex (" +
                                                          (home / ".codex/AGENTS.md").string() +
                                                          ")\n\nBe brief.\nUse tabs.\n");
           }},
  };
  for (const ApplyCase& c : cases) run_case(c);
}

// Keeps one program running through a test, along with fake servers for it to connect to. Call
// start first, since home and user_file read paths from the program. The fakes are declared before
// the program so that they are destroyed after it and are still there while it shuts down.
class ImportServers : public ::testing::Test {
 protected:
  void start(Folder home) {
    StartOptions options;
    options.reveal_fallback = std::chrono::minutes(10);
    options.prepare_home = std::move(home);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }
  fs::path home() const { return m_program->data_dir().parent_path() / "home"; }
  fs::path user_file() const { return m_program->data_dir() / "mcp.json"; }

  FakeMcpServers m_fakes;
  std::unique_ptr<StartedProgram> m_program;
};

TEST_F(ImportServers, AnImportedServerIsListedAndConnects) {
  const json entry = m_fakes.entry("fake", {{"tools", {{{"name", "t"}}}}});
  start([&](const fs::path& home) { write_servers(home / ".kimi/mcp.json", {{"fake", entry}}); });
  // A server that only stands in another tool's file is not listed until it is imported.
  EXPECT_EQ(m_program->ok("mcp_list", json::object()), json::array());
  EXPECT_EQ(m_program->ok("import_apply", {{"ids", {"mcp:kimi:fake"}}})["imported"],
            json::array({"MCP-сервер «fake» (Kimi)"}));
  json row;
  // The connection is made in the background, so the list is polled for up to 30 seconds. The row
  // stays null until the only server listed is connected.
  EXPECT_TRUE(StartedProgram::eventually(
      [&] {
        const json rows = m_program->ok("mcp_list", json::object());
        // Keeps the very answer that met the condition, so the checks below do not depend on a
        // later call.
        if (rows.size() == 1 && rows[0]["state"] == "connected") row = rows[0];
        return !row.is_null();
      },
      30s))
      << m_program->ok("mcp_list", json::object());
  EXPECT_EQ(row["name"], "fake");
  EXPECT_EQ(row["tools"], json::array({"t"}));
}

// The import and a switch each read "mcp.json" and write it back: run at once, neither may undo
// the other's change.
TEST_F(ImportServers, AnImportBesideASwitchKeepsBoth) {
  start([](const fs::path&) {});
  // Gives the switch a server of its own to act on, one that the import does not touch.
  write_servers(user_file(), {{"own", {{"command", "true"}}}});
  for (int i = 0; i < 30; ++i) {
    const std::string name = "n" + std::to_string(i);
    // Each round replaces Kimi's file with one new name, so every import has something to add and
    // must write. The names pile up in the user's file.
    write_servers(home() / ".kimi/mcp.json", {{name, {{"command", "true"}}}});
    // Round 0 disables "own", round 1 enables it, and so on. Every switch therefore changes the
    // stored value, and a lost one shows up as the value of the round before.
    const bool enabled = i % 2 == 1;
    // The async policy forces a new thread. With the default policy both calls could be deferred
    // until get and run one after the other, without overlapping.
    auto toggle = std::async(std::launch::async, [&] {
      return m_program->call("mcp_toggle", {{"name", "own"}, {"enabled", enabled}});
    });
    auto import = std::async(std::launch::async, [&] {
      return m_program->call("import_apply", {{"ids", {"mcp:kimi:" + name}}});
    });
    // Both results are collected before the file is read, so both writes are finished by then. The
    // lambdas refer to this round's variables, which must outlive the calls.
    EXPECT_TRUE(toggle.get().ok);
    const desktop::Answer imported = import.get();
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value["imported"], json::array({"MCP-сервер «" + name + "» (Kimi)"}));
    const json stored = json::parse(read_file(user_file()))["mcpServers"];
    // If the switch wrote back a copy read before the import, the new name would be missing here.
    EXPECT_TRUE(stored.contains(name)) << i;
    // The opposite loss: an import writing back an older copy would restore the previous flag.
    // Enabling must store an explicit false, not drop the key.
    EXPECT_EQ(stored["own"]["disabled"], !enabled) << i;
  }
}

}  // namespace
}  // namespace import_apply_test

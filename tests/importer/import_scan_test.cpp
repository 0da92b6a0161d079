// The import scan on the program's own start. The fixture home (tests/importer/home) holds the
// folders of every tool the scan knows, with APPDATA pointing into it; the data directory already
// has some of the same things. Nothing here reads the real home folder.
#include "importer/import_scan.hpp"
#include "startup/startup_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace import_scan_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::ScopedEnv;
using velmo::testing::StartedProgram;
using velmo::testing::StartOptions;
using velmo::testing::write_file;

fs::path fixture_home() { return velmo::testing::source_dir() / "tests/importer/home"; }

// Copies the whole fixture tree into a start's own home. It is called both from the fixture below
// and directly as a `prepare_home` hook. With overwrite_existing a file already present in the
// target is replaced; without it the copy would stop with an error.
void copy_fixture_home(const fs::path& home) {
  fs::copy(fixture_home(), home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The data directory already holds a server, a skill, a command and an about-me text.
void prepare_data_dir(const fs::path& data_dir) {
  // The name `existing` matches a server in the Kimi fixture, so that row must say exists. The
  // commands differ ("mine" here, "e" there), which shows that the name decides and not the
  // content.
  write_file(data_dir / "mcp.json", R"({"mcpServers": {"existing": {"command": "mine"}}})");
  // Matches the Codex skill `fmt`, whose row is expected with exists set.
  write_file(data_dir / "skills/fmt/SKILL.md", "Mine.\n");
  // Matches the Claude Code command `review`. The skill of the same name stays exists = false, so
  // the check is made per kind.
  write_file(data_dir / "commands/review.md", "Mine.\n");
  // Holds the text of the first Kimi instructions but not of the second. The two rows share one id
  // and differ in exists, so for instructions the text is compared and not the file name.
  write_file(data_dir / "CLAUDE.md", "About me.\n\nKimi rules one.\n");
}

// Takes the array by value, so the caller keeps its sources. They are absolute paths under a home
// that is known only at run time, and the test checks some of them separately.
json without_source(json items) {
  for (json& item : items) item.erase("source");
  return items;
}

// Builds one expected item. `note` and `problem` default to JSON null and are still written as
// keys, so an item that left the key out would not compare equal.
json row(std::string id, std::string agent, std::string kind, std::string name, std::string detail, bool exists = false,
         json note = nullptr, json problem = nullptr) {
  return {{"id", id},         {"agent", agent},   {"kind", kind}, {"name", name},
          {"detail", detail}, {"exists", exists}, {"note", note}, {"problem", problem}};
}

// Starts the program on a filled data directory and a copy of the fixture home. Tests either call
// the `import_scan` command or collect the candidates directly, and both see the same files.
class FixtureHome : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a program that did not start is
  // reported once with its own error text.
  void SetUp() override { ASSERT_TRUE(m_program.started()) << m_program.start_error().value_or(""); }

  fs::path home() const { return m_program.data_dir().parent_path() / "home"; }

  // Collects the candidates without going through the command, because the ready server entry is
  // in the payload and not in the listed item. Candidates with another payload give a null pointer
  // from get_if and are skipped. If an id repeats, emplace keeps the first entry.
  std::map<std::string, json> entries_by_id() const {
    std::map<std::string, json> entries;
    for (const ImportCandidate& candidate : collect_import_items(import_context(m_program.data_dir(), "velmo.app"))) {
      if (const auto* server = std::get_if<ImportServerPayload>(&candidate.payload))
        entries.emplace(candidate.item.id, server->entry);
    }
    return entries;
  }

  // Declared before `m_program` because the `prepare_home` lambda assigns it. In the other order
  // the lambda could write to a pointer whose lifetime has not begun. Members are destroyed in
  // reverse, so the program goes first and the APPDATA override after it.
  std::unique_ptr<ScopedEnv> m_appdata;
  StartedProgram m_program{StartOptions{
      .prepare = prepare_data_dir,
      .prepare_home = [this](const fs::path& home) {
        // The home's path is first known inside this hook, so APPDATA can be pointed into it only
        // here, before the program is asked for a scan.
        copy_fixture_home(home);
        m_appdata = std::make_unique<ScopedEnv>("APPDATA", (home / "appdata").c_str());
      }}};
};

// Compares the complete array, so a missing item, an extra one or a changed order fails. Tools
// come as Claude Code, Claude Desktop, Codex, ZCode, Kimi, and within a tool the kinds run
// servers, skills, commands, agents, instructions, with absent kinds left out.
TEST_F(FixtureHome, ScanListsEveryToolsItemsInOrder) {
  // The note says that the server belongs to project /p1 alone. Two projects each define a `db`,
  // so the project path is also added to the id, giving `mcp:claude:db:/p1` and
  // `mcp:claude:db:/p2` under one shown name.
  const std::string p1_note = "у Claude Code — только в проекте /p1";
  // The details show the masking: the value after `--api-key` becomes `•••`, and a url loses its
  // credentials, query and fragment. A server that can't be used, such as `mcp:codex:x` without a
  // command, is still listed, with the reason in `problem`.
  const json expected = json::array({
      row("mcp:claude:gh", "Claude Code", "mcp", "gh", "npx -y server-gh --api-key •••", false,
          "переменные: DEBUG, GH_TOKEN"),
      row("mcp:claude:db:/p1", "Claude Code", "mcp", "db", "db-server", false, p1_note),
      row("mcp:claude:db:/p2", "Claude Code", "mcp", "db", "db-server --port 5432", false,
          "у Claude Code — только в проекте /p2"),
      row("mcp:claude:local", "Claude Code", "mcp", "local", "run-local"),
      row("skill:claude:review", "Claude Code", "skill", "review", "Reviews a change"),
      row("skill:claude:shared", "Claude Code", "skill", "shared", "Shared helper"),
      row("command:claude:deploy", "Claude Code", "command", "deploy", "A command named by its file."),
      row("command:claude:review", "Claude Code", "command", "review", "Review the code", true),
      row("agent:claude:tester", "Claude Code", "agent", "tester", "Runs the tests"),
      row("mcp:claude-desktop:files", "Claude Desktop", "mcp", "files", "npx fs-server /Users/me"),
      row("mcp:claude-desktop:remote-one", "Claude Desktop", "mcp", "remote-one", "https://•••@host.example/x", false,
          "заголовки: Accept, X-Key", "логин и пароль в url не поддерживаются — используйте headers"),
      row("mcp:claude-desktop:win", "Claude Desktop", "mcp", "win", "https://win.example/mcp"),
      row("mcp:codex:github", "Codex", "mcp", "github", "https://api.example/mcp", false,
          "заголовки: Authorization, X-Plain, X-Team"),
      row("mcp:codex:half", "Codex", "mcp", "half", "half-server"),
      row("mcp:codex:huge", "Codex", "mcp", "huge", "huge-server"),
      row("mcp:codex:long", "Codex", "mcp", "long", "long-server"),
      row("mcp:codex:nan", "Codex", "mcp", "nan", "nan-server"),
      row("mcp:codex:slow", "Codex", "mcp", "slow", "slow-server --flag value", false, "переменные: API_TOKEN"),
      row("mcp:codex:x", "Codex", "mcp", "x", "", false, nullptr, "у stdio-сервера «x» нужна command"),
      row("skill:codex:fmt", "Codex", "skill", "fmt", "Formatter", true),
      row("command:codex:fix", "Codex", "command", "fix", "Fixes lint"),
      row("instructions:codex", "Codex", "instructions", "AGENTS.md", "Codex rules", false,
          "3 строк — допишутся в «О себе»"),
      row("mcp:zcode:masked", "ZCode", "mcp", "masked",
          "tool --Auth-Token ••• ••• ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abc. ••• ••• plain"),
      row("mcp:zcode:zs", "ZCode", "mcp", "zs", "https://z.example/mcp"),
      row("agent:zcode:planner", "ZCode", "agent", "planner", "Plans work"),
      row("instructions:zcode", "ZCode", "instructions", "AGENTS.md", "<!-- velmo:end -->", false,
          "3 строк — допишутся в «О себе»"),
      row("mcp:kimi:existing", "Kimi", "mcp", "existing", "e", true),
      row("agent:kimi:kimi-helper", "Kimi", "agent", "kimi-helper", "You help with Kimi."),
      row("instructions:kimi", "Kimi", "instructions", "AGENTS.md", "Kimi rules one.", true,
          "1 строк — допишутся в «О себе»"),
      row("instructions:kimi", "Kimi", "instructions", "AGENTS.md", "Kimi rules two.", false,
          "2 строк — допишутся в «О себе»"),
  });
  const json items = m_program.ok("import_scan");
  EXPECT_EQ(without_source(items), expected);

  std::map<std::string, std::string> sources;
  // emplace ignores a repeated id, so `instructions:kimi` keeps the source of the first of its two
  // rows.
  for (const json& item : items) sources.emplace(item["id"], item["source"]);
  // A skill's source is its folder, while a command's is its own file and a server's is the
  // configuration file that names it.
  EXPECT_EQ(sources["skill:claude:shared"], (home() / ".claude/skills/shared").string());
  EXPECT_EQ(sources["mcp:claude-desktop:win"], (home() / "appdata/Claude/claude_desktop_config.json").string());
  EXPECT_EQ(sources["command:claude:review"], (home() / ".claude/commands/review.md").string());
  EXPECT_EQ(sources["instructions:kimi"], (home() / ".kimi/AGENTS.md").string());

  // Only names of variables and headers are shown, never their values or a url's credentials.
  const std::string shown = items.dump();
  // Searches the dump of all items, sources included. For instance `u:p@`, `k=1` and `#f` are
  // parts of the `remote-one` url, which the entry in the next test keeps in full but the shown
  // detail must not.
  for (const char* secret : {"ghp_value", "abc123", "literal", "u:p@", "k=1", "#f", "API_KEY=xyz", "sk-abc"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
}

TEST_F(FixtureHome, ServersBecomeTheProgramsEntries) {
  // A selection, not the full set: servers found by the scan but absent here are not checked.
  // `long` and `huge` both end at a timeout of 3600000, the upper limit, while `nan` gets no
  // timeout at all. Header values that refer to variables stay as `${NAME}`, and the unusable `x`
  // gives an empty object.
  const std::map<std::string, json> expected = {
      {"mcp:claude:db:/p1", {{"command", "db-server"}}},
      {"mcp:claude:local", {{"type", "stdio"}, {"command", "run-local"}}},
      {"mcp:claude-desktop:remote-one",
       {{"type", "http"}, {"url", "https://u:p@host.example/x?k=1#f"}, {"headers", {{"X-Key", "v"}, {"Accept", "a"}}}}},
      {"mcp:claude-desktop:win", {{"type", "http"}, {"url", "https://win.example/mcp"}}},
      {"mcp:codex:github",
       {{"type", "http"},
        {"url", "https://api.example/mcp"},
        {"headers", {{"Authorization", "Bearer ${GH_TOKEN}"}, {"X-Plain", "p"}, {"X-Team", "${TEAM_VAR}"}}}}},
      {"mcp:codex:slow",
       {{"command", "slow-server"},
        {"args", {"--flag", "value"}},
        {"env", {{"API_TOKEN", "t"}}},
        {"disabled", true},
        {"timeout", 30000}}},
      {"mcp:codex:half", {{"command", "half-server"}}},
      {"mcp:codex:long", {{"command", "long-server"}, {"timeout", 3600000}}},
      {"mcp:codex:huge", {{"command", "huge-server"}, {"timeout", 3600000}}},
      {"mcp:codex:nan", {{"command", "nan-server"}}},
      {"mcp:codex:x", json::object()},
      {"mcp:zcode:zs", {{"type", "http"}, {"url", "https://z.example/mcp"}}},
  };
  const std::map<std::string, json> entries = entries_by_id();
  for (const auto& [id, entry] : expected) {
    // Must stop the test on a missing id, because `at` on the next line would throw.
    ASSERT_TRUE(entries.contains(id)) << id;
    EXPECT_EQ(entries.at(id), entry) << id;
  }
}

// A home of its own per case, beside an empty data directory.
struct FilesCase {
  // Shown by PrintTo when a case fails; the test's own name is just a number.
  const char* what;
  // Fills the home before the scan. The case gives no hook for the data directory.
  std::function<void(const fs::path& home)> prepare;
  std::vector<std::pair<std::string, std::string>> items;  // id and detail, in order
};

// The parentheses matter: braces would select the initializer-list constructor instead of count
// and character.
std::string repeated(char c, std::size_t count) { return std::string(count, c); }

// The letter takes two bytes in UTF-8, so a limit counted in bytes would cut such a text at half
// the expected length.
std::string cyrillic(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "ж";
  return text;
}

// Front matter with a description and then a body. The expected details come from the description,
// so "Body" must not appear in them.
std::string described(const std::string& description) { return "---\ndescription: " + description + "\n---\nBody\n"; }

void write_skill(const fs::path& home, const std::string& folder, const std::string& text) {
  write_file(home / folder / "SKILL.md", text);
}

// A SKILL.md of exactly `size` bytes.
void write_sized_skill(const fs::path& home, const std::string& folder, std::size_t size) {
  // The heading is 10 bytes long. A `size` below that would wrap around in the subtraction and ask
  // for an enormous string.
  const std::string head = "# Big one\n";
  write_skill(home, folder, head + repeated('x', size - head.size()));
}

// googletest finds this overload by argument-dependent lookup and prints the case by its
// description instead of dumping the bytes of the struct.
void PrintTo(const FilesCase& c, std::ostream* out) { *out << c.what; }

class FilesRows : public ::testing::TestWithParam<FilesCase> {};

// Starts a fresh program per case and compares ids and details as an ordered list, so files that
// must be left out are covered by the absence of their rows.
TEST_P(FilesRows, ListsWhatTheFilesHold) {
  const FilesCase& c = GetParam();
  StartedProgram program(StartOptions{.prepare_home = c.prepare});
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  std::vector<std::pair<std::string, std::string>> items;
  for (const json& item : program.ok("import_scan")) items.emplace_back(item["id"], item["detail"]);
  EXPECT_EQ(items, c.items);
}

// The tests are named Case0, Case1 and so on, because googletest allows no spaces in a parameter
// name and the descriptions have them. Inserting a case in the middle renumbers the later ones.
INSTANTIATE_TEST_SUITE_P(
    Import, FilesRows,
    ::testing::Values(
        FilesCase{"nothing installed", [](const fs::path&) {}, {}},
        FilesCase{"two MiB read, one byte more left out",
                  [](const fs::path& home) {
                    // 2097152 is 2 * 1024 * 1024, the largest size still read. The detail "Big
                    // one" is the first line without its heading mark.
                    write_sized_skill(home, ".claude/skills/exact", 2097152);
                    write_sized_skill(home, ".claude/skills/over", 2097153);
                  },
                  {{"skill:claude:exact", "Big one"}}},
        FilesCase{"descriptions cut after 160 characters",
                  [](const fs::path& home) {
                    write_skill(home, ".codex/skills/a160", described(repeated('d', 160)));
                    write_skill(home, ".codex/skills/b161", described(repeated('e', 161)));
                    // The run of spaces and a tab shrinks to one space before the cut: 80 + 1 + 80
                    // makes 161 characters, so 160 remain, 80 letters, the space and 79 letters,
                    // followed by the ellipsis.
                    write_skill(home, ".codex/skills/c161", described(cyrillic(80) + "  \t " + cyrillic(80)));
                  },
                  {{"skill:codex:a160", repeated('d', 160)},
                   {"skill:codex:b161", repeated('e', 160) + "…"},
                   {"skill:codex:c161", cyrillic(80) + " " + cyrillic(79) + "…"}}},
        FilesCase{"a same-named skill with other content once per source",
                  [](const fs::path& home) {
                    // The `.agents` copy repeats the text of the first one and is dropped. "Two"
                    // differs and stays, under the same id, so an id alone does not identify a
                    // row.
                    write_skill(home, ".kimi/skills/s", "One\n");
                    write_skill(home, ".kimi-code/skills/s", "Two\n");
                    write_skill(home, ".agents/skills/s", "One\n");
                  },
                  {{"skill:kimi:s", "One"}, {"skill:kimi:s", "Two"}}},
        FilesCase{"text that is not UTF-8, a link and a plain file in place of a folder",
                  [](const fs::path& home) {
                    // 0xE9 is "é" in Latin-1, but before a newline it is an incomplete UTF-8
                    // sequence, so the skill is left out.
                    write_skill(home, ".claude/skills/latin1", "caf\xe9\n");
                    // A plain file where a skill folder is expected gives no row.
                    write_file(home / ".claude/skills/plain", "Not a folder.\n");
                    write_file(home / "elsewhere/linked/SKILL.md", "Linked skill\n");
                    // create_symlink does not make missing parent folders. The link to a folder is
                    // followed and listed under the link's name.
                    fs::create_directories(home / ".claude/skills");
                    fs::create_symlink(home / "elsewhere/linked", home / ".claude/skills/linked");
                    // The space in the file name makes the command's name unacceptable, so no row
                    // appears.
                    write_file(home / ".claude/commands/bad name.md", "Refused name.\n");
                  },
                  {{"skill:claude:linked", "Linked skill"}}},
        FilesCase{"configuration files that do not parse or hold no server maps",
                  [](const fs::path& home) {
                    // Each file below is wrong in its own way: cut-off JSON, an array at the top,
                    // an unclosed TOML table, a list in place of the server map, and a leading
                    // byte that is not UTF-8. None of them may stop the scan of the others.
                    write_file(home / ".kimi/mcp.json", "{\"a\": ");
                    write_file(home / ".kimi-code/mcp.json", "[1, 2]");
                    write_file(home / ".codex/config.toml", "[mcp_servers.a\ncommand = 1\n");
                    write_file(home / ".zcode/cli/config.json", R"({"mcpServers": ["a"]})");
                    // The number in place of the server map and the project that is a number are
                    // passed over. In /q the map is valid though its server `s` is not an object,
                    // so the row is listed with an empty detail.
                    write_file(home / ".claude.json",
                               R"({"mcpServers": 5, "projects": {"/p": 3, "/q": {"mcpServers": {"s": 1}}}})");
                    write_file(home / ".agents/mcp.json", "\xff{}");
                  },
                  {{"mcp:claude:s:/q", ""}}},
        FilesCase{"a link to a secret file is not read",
                  [](const fs::path& home) {
                    // Unlike the linked skill folder in the earlier case, this command link must
                    // give no row, so the key's text does not reach a detail.
                    write_file(home / ".ssh/id_ed25519", "PRIVATE KEY\n");
                    fs::create_directories(home / ".claude/commands");
                    fs::create_symlink(home / ".ssh/id_ed25519", home / ".claude/commands/key.md");
                  },
                  {}}),
    [](const ::testing::TestParamInfo<FilesCase>& info) { return "Case" + std::to_string(info.index); });

// HOME is changed after the program has started on a full fixture home. The empty result shows
// that the scan takes HOME at the time of the call and not from the start.
TEST(ImportScan, WithoutHomeLooksUnderTheRootFolder) {
  StartedProgram program(StartOptions{.prepare_home = copy_fixture_home});
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(import_context(program.data_dir(), "").home, fs::path("/"));
  // Lies over the override above, which is still in force. The two are undone in reverse order
  // when the test ends.
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(program.ok("import_scan"), json::array());
}

// The overrides stack up, and the context is built anew after each. A value that is not UTF-8
// counts as unset instead of raising an error.
TEST(ImportScan, AppDataOnlyWhenSetAndText) {
  ScopedEnv unset("APPDATA", nullptr);
  EXPECT_EQ(import_context("/data", "").appdata, std::nullopt);
  ScopedEnv binary("APPDATA", "/win\xff");
  EXPECT_EQ(import_context("/data", "").appdata, std::nullopt);
  ScopedEnv text("APPDATA", "/win");
  EXPECT_EQ(import_context("/data", "").appdata, fs::path("/win"));
}

// Skills, commands, agents and servers are labelled with name and tool, while instructions leave
// out the file name and name just the tool.
TEST(ImportScan, ItemLabels) {
  struct Case {
    const char* agent;
    const char* kind;
    const char* name;
    const char* label;
  };
  for (const Case& c : {Case{"Claude Code", "skill", "s", "навык «s» (Claude Code)"},
                        Case{"Codex", "command", "fix", "команда «fix» (Codex)"},
                        Case{"Kimi", "agent", "k", "субагент «k» (Kimi)"},
                        Case{"Kimi", "mcp", "x", "MCP-сервер «x» (Kimi)"},
                        Case{"Kimi", "instructions", "AGENTS.md", "инструкции Kimi"}}) {
    // The other fields keep their defaults, so the label has to come from these three.
    ImportItem item;
    item.agent = c.agent;
    item.kind = c.kind;
    item.name = c.name;
    EXPECT_EQ(import_item_label(item), c.label);
  }
}

}  // namespace
}  // namespace import_scan_test

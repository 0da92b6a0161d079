// The MCP commands on the program's own start, with scripted stdio servers: the rows of the list
// and where they come from, a project's status and trust, the changes of the user's file, and
// many changes at once.
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tool.hpp"
#include "runtime/task.hpp"

#include "startup/startup_fixture.hpp"
#include "support/fake_mcp_servers.hpp"
#include "support/process_group.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <future>
#include <thread>

namespace mcp_commands_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::FakeMcpServers;
using velmo::testing::StartedProgram;
using velmo::testing::read_file;
using velmo::testing::write_file;

// Also far below the one-hour request limit given to the silent server further down: a restart
// that sat out that limit would fail the test.
constexpr auto kHang = 30s;

class McpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    velmo::testing::StartOptions options;
    // Longer than all the waits of a test here, so the fallback does not fall due while one is
    // running.
    options.reveal_fallback = std::chrono::minutes(10);
    m_program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(m_program->started()) << m_program->start_error().value_or("");
  }

  json ok(const std::string& command, json args) { return m_program->ok(command, std::move(args)); }
  // Gives the answer whole, with its `ok` flag, for the tests where a refusal is the expected
  // result.
  desktop::Answer call(const std::string& command, json args) { return m_program->call(command, std::move(args)); }
  fs::path user_file() const { return m_program->data_dir() / "mcp.json"; }
  // Writes the file directly, not through mcp_save, so a test can set up entries without the side
  // effects of that command, such as dropping live servers.
  void write_user(const json& servers) { write_file(user_file(), json{{"mcpServers", servers}}.dump()); }
  fs::path project() const { return m_project.path(); }

  // The rows' "name source" in order.
  static std::vector<std::string> rows_of(const json& rows) {
    // The source is part of the string because one name can appear twice, as "x project" and "x
    // user".
    std::vector<std::string> out;
    for (const json& row : rows) out.push_back(row["name"].get<std::string>() + " " + row["source"].get<std::string>());
    return out;
  }
  // Lists until the server's row reads `state`.
  json list_until(const std::string& name, const std::string& state, json args = json::object()) {
    // Each attempt is a real mcp_list, so polling also sets off the connects that a list starts.
    // If the state never comes, the result is null and the failure names the server and the state.
    json found;
    EXPECT_TRUE(StartedProgram::eventually(
        [&] {
          for (const json& row : ok("mcp_list", args))
            if (row["name"] == name && row["state"] == state) found = row;
          return !found.is_null();
        },
        kHang))
        << name << " never " << state;
    return found;
  }

  // Members are destroyed in reverse order, so the program goes first, while the fake servers'
  // helper and the project folder still exist.
  FakeMcpServers m_fakes;
  velmo::testing::TempDir m_project;
  std::unique_ptr<StartedProgram> m_program;
};

// Runs a table of commands against one user file, then checks that the file was not touched by any
// of them.
TEST_F(McpCommands, AnswersAndRefusals) {
  write_user({{"x", m_fakes.entry("x")}});
  // The broken file lies in a subfolder, so the project folder itself has no MCP file, which the
  // mcp_trust and mcp_project cases below rely on.
  write_file(project() / "bad/.mcp.json", "{ not json");
  const std::string bad_file = (project() / "bad/.mcp.json").string();
  struct Case {
    std::string command;
    json args;
    bool ok;
    json value;  // the answer, or the start of the rejection's text
  };
  // Withdrawing trust from a folder without files and restarting a server that is not live both
  // succeed with null; only giving trust, or changing an entry that does not exist, is refused. A
  // broken project file makes mcp_list fail as a whole.
  const Case cases[] = {
      {"mcp_trust", {{"cwd", project().string()}, {"trust", true}}, false, "в папке нет .velmo/mcp.json и .mcp.json"},
      {"mcp_trust", {{"cwd", project().string()}, {"trust", false}}, true, nullptr},
      {"mcp_remove", {{"name", "nope"}}, false, "сервер «nope» не найден в пользовательском конфиге"},
      {"mcp_toggle", {{"name", "nope"}, {"enabled", false}}, false, "сервер «nope» не найден в пользовательском конфиге"},
      {"mcp_restart", {{"name", "not-live"}}, true, nullptr},
      {"mcp_save", {{"config", {{"mcpServers", {{"h", {{"url", "ftp://h/x"}}}}}}}}, false,
       "url MCP-сервера должен начинаться с https:// или http://"},
      {"mcp_save", {{"config", {{"mcpServers", json::object()}, {"other", 1}}}}, false,
       "рядом с mcpServers других полей быть не должно"},
      {"mcp_list", {{"cwd", (project() / "bad").string()}}, false, "ошибка JSON в " + bad_file + ": "},
      {"mcp_project", {{"cwd", project().string()}}, true,
       {{"servers", json::array()},
        {"trusted", false},
        {"changed", false},
        {"error", nullptr},
        {"file", ""},
        {"fingerprint", ""}}},
  };
  // The word `struct` is needed because `stat` is also the name of the function called below.
  struct stat before {};
  ASSERT_EQ(::stat(user_file().c_str(), &before), 0);
  const std::string bytes = read_file(user_file());
  for (const Case& c : cases) {
    const desktop::Answer answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args << ": " << answer.value;
    // Accepted answers are compared whole. A refusal is compared by its start, because the JSON
    // error goes on after the file's name with the parser's own text.
    if (c.ok || !c.value.is_string()) {
      EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.value.get<std::string>()))
          << c.command << " " << c.args << ": " << answer.value;
    }
  }
  // The refused changes left the user's file as it was, its time too.
  struct stat after {};
  // The time is compared down to nanoseconds to catch a rewrite with the same bytes, which the
  // comparison of contents would miss.
  ASSERT_EQ(::stat(user_file().c_str(), &after), 0);
  EXPECT_EQ(read_file(user_file()), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // For the same broken file mcp_list is refused, but mcp_project succeeds and carries the message
  // in its "error" field, with the file still named.
  const json bad = ok("mcp_project", {{"cwd", (project() / "bad").string()}});
  EXPECT_EQ(bad["servers"], json::array());
  EXPECT_EQ(bad["file"], bad_file);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("ошибка JSON в " + bad_file + ": ")) << bad;
}

// Follows one project through untrusted, trusted, edited and distrusted, with the name "x" in both
// the user's file and the project's.
TEST_F(McpCommands, RowsOfTheUserAndOfAProjectBeforeAndAfterTrust) {
  write_user({{"x", m_fakes.entry("x", {{"tools", {{{"name", "t"}}}}})}});
  // The project's "x" runs a fake with another name, "px", so its config and its pid show which of
  // the two entries was used.
  const json project_x = m_fakes.entry("px");
  write_file(project() / ".mcp.json",
             json{{"mcpServers", {{"x", project_x}, {"web", {{"url", "http://127.0.0.1:9/mcp?a=1"}}}}}}.dump());
  // This file has no "mcpServers" wrapper: the bare map of servers is read too. Its "y" is off
  // from the start, to be told apart later from servers that are only untrusted.
  write_file(project() / ".velmo/mcp.json",
             json{{"y", {{"command", "run"}, {"args", {"a b", "c"}}, {"disabled", true}}}}.dump());
  const json cwd = {{"cwd", project().string()}};

  // Blank is no folder; untrusted project servers come first, one row per name and file set.
  EXPECT_EQ(rows_of(ok("mcp_list", {{"cwd", "  "}})), (std::vector<std::string>{"x user"}));
  const json untrusted = ok("mcp_list", cwd);
  // Project rows are in order of name across both files, so rows 0 to 2 are the project's and row
  // 3 is the user's "x".
  EXPECT_EQ(rows_of(untrusted), (std::vector<std::string>{"web project", "x project", "y project", "x user"}));
  // "web" and "x" are not disabled in their file, yet they read as not enabled for as long as
  // trust is lacking.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(untrusted[i]["state"], "untrusted") << untrusted[i];
    EXPECT_EQ(untrusted[i]["enabled"], false);
    EXPECT_EQ(untrusted[i]["trusted"], false);
    EXPECT_EQ(untrusted[i]["changed"], false);
  }
  EXPECT_EQ(untrusted[1]["config"], project_x);
  EXPECT_EQ(untrusted[3]["trusted"], true);

  json status = ok("mcp_project", cwd);
  EXPECT_EQ(status["file"], (project() / ".mcp.json").string() + ", " + (project() / ".velmo/mcp.json").string());
  // The expected "what" is the command and its arguments joined with single spaces. For "y", the
  // command "run" with the arguments "a b" and "c" gives "run a b c".
  const std::string px_what = "python3 " + project_x["args"][0].get<std::string>() + " " +
                              project_x["args"][1].get<std::string>();
  // Builds one expected row of the confirmation; no server in this test has headers or names
  // variables, so those two are empty.
  auto shown = [](std::string name, std::string kind, std::string what, json env = json::array()) {
    return json{{"name", name}, {"kind", kind},         {"what", what},
                {"env", env},   {"headers", json::array()}, {"vars", json::array()}};
  };
  // The fake's own PATH is in its entry: named, its value masked.
  const json fake_env = json::array({{{"name", "PATH"}, {"value", "•••"}}});
  EXPECT_EQ(status["servers"], json::array({shown("web", "http", "http://127.0.0.1:9/mcp?a=1"),
                                            shown("x", "stdio", px_what, fake_env), shown("y", "stdio", "run a b c")}));
  EXPECT_EQ(status["trusted"], false);

  // Trusted: the project's x replaces the user's, its y is off.
  EXPECT_EQ(ok("mcp_trust", {{"cwd", project().string()}, {"trust", true}, {"fingerprint", status["fingerprint"]}}),
            nullptr);
  EXPECT_EQ(ok("mcp_project", cwd)["trusted"], true);
  const json trusted = list_until("x", "connected", cwd);
  EXPECT_EQ(trusted["config"], project_x);
  EXPECT_EQ(trusted["source"], "project");
  // Three rows, not four: the user's "x" is no longer listed beside the project's.
  EXPECT_EQ(rows_of(ok("mcp_list", cwd)), (std::vector<std::string>{"web project", "x project", "y project"}));
  EXPECT_EQ(ok("mcp_list", cwd)[2]["state"], "disabled");
  // A pid for "px" shows that the project's entry was the one started.
  EXPECT_NE(m_fakes.pid("px"), -1);

  // Edited after the trust: untrusted again, and shown as changed.
  write_file(project() / ".mcp.json", read_file(project() / ".mcp.json") + " ");
  // The added space leaves the JSON's meaning as it was, yet trust is lost: it is bound to the
  // file's text, not to the entries read from it.
  status = ok("mcp_project", cwd);
  EXPECT_EQ(status["trusted"], false);
  EXPECT_EQ(status["changed"], true);
  const json changed = ok("mcp_list", cwd);
  EXPECT_EQ(rows_of(changed), (std::vector<std::string>{"web project", "x project", "y project", "x user"}));
  EXPECT_EQ(changed[0]["state"], "untrusted");
  EXPECT_EQ(changed[0]["changed"], true);
  // The user's "x" is listed again above, so the process started from the project's entry has to
  // end.
  EXPECT_TRUE(velmo::testing::wait_group_gone(m_fakes.pid("px"), kHang)) << "the project's server left with its trust";

  // Distrusted: the entry goes, and the project's servers are gone from the manager.
  EXPECT_EQ(ok("mcp_trust", {{"cwd", project().string()}, {"trust", false}}), nullptr);
  // The file still differs from the one trusted, but with the trust entry gone there is nothing to
  // differ from, so "changed" is false.
  EXPECT_EQ(ok("mcp_project", cwd)["changed"], false);
}

// The confirmation shows all a project's server gets (its environment and headers, values masked,
// variables of the user's environment named), and trust covers exactly the files shown: a change
// between showing and the click refuses it; the shown files are trusted as before.
TEST_F(McpCommands, TrustCoversWhatTheConfirmationShowed) {
  // One text for all three refused cases: a swapped file, an added file and a missing fingerprint.
  const std::string refusal = "файлы MCP-серверов проекта изменились после показа — проверьте их снова и тогда одобрите";
  // Wraps an entry as the only server, "s", so each case can look at row 0.
  auto file = [](json entry) { return json{{"mcpServers", {{"s", std::move(entry)}}}}.dump(); };
  // The reference has a default, but the confirmation names only the variable: "${PORT:-8080}" is
  // listed as "PORT".
  const std::string plain = file({{"command", "run"}, {"args", {"--port", "${PORT:-8080}"}}});
  const std::string with_env = file({{"command", "run"}, {"env", {{"PYTHONPATH", "./lib"}, {"HOME_COPY", "${HOME}"}}}});
  const std::string with_headers =
      file({{"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer ${VELMO_TRUST_TOKEN}"}}}});
  const json none = json::array();
  struct Case {
    std::string name;
    std::string shown;                  // .mcp.json when the page asks
    std::optional<std::string> second;  // .velmo/mcp.json written after the page asked
    std::optional<std::string> swapped; // .mcp.json written after the page asked
    bool send_fingerprint;
    json env, headers, vars;            // what the confirmation shows of "s"
    bool trusted;
  };
  // Masking replaces literal text and keeps references: "./lib" becomes "•••", "${HOME}" stays as
  // it is, and "Bearer ${VELMO_TRUST_TOKEN}" becomes "•••${VELMO_TRUST_TOKEN}". In the last three
  // cases the columns describe the file as first shown, not what was written afterwards.
  const Case cases[] = {
      {"plain, as shown", plain, {}, {}, true, none, none, json::array({"PORT"}), true},
      {"an environment into the project", with_env, {}, {}, true,
       json::array({{{"name", "HOME_COPY"}, {"value", "${HOME}"}}, {{"name", "PYTHONPATH"}, {"value", "•••"}}}),
       none, json::array({"HOME"}), true},
      {"a header from the user's environment", with_headers, {}, {}, true, none,
       json::array({{{"name", "Authorization"}, {"value", "•••${VELMO_TRUST_TOKEN}"}}}),
       json::array({"VELMO_TRUST_TOKEN"}), true},
      {"the file swapped after it was shown", plain, {}, with_env, true, none, none, json::array({"PORT"}), false},
      {"a second file added after", plain, with_headers, {}, true, none, none, json::array({"PORT"}), false},
      {"no fingerprint shown", plain, {}, {}, false, none, none, json::array({"PORT"}), false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no case meets the files or the trust of another.
    velmo::testing::TempDir folder;
    const std::string cwd = folder.path().string();
    write_file(folder / ".mcp.json", c.shown);
    const json shown = ok("mcp_project", {{"cwd", cwd}});
    // ASSERT, because the lines below index row 0.
    ASSERT_EQ(shown["servers"].size(), 1u) << c.name << ": " << shown;
    EXPECT_EQ(shown["servers"][0]["env"], c.env) << c.name;
    EXPECT_EQ(shown["servers"][0]["headers"], c.headers) << c.name;
    EXPECT_EQ(shown["servers"][0]["vars"], c.vars) << c.name;
    // The order matters: these writes fall after the fingerprint was taken and before it is sent
    // back, which is the change that trust has to notice.
    if (c.swapped) write_file(folder / ".mcp.json", *c.swapped);
    if (c.second) write_file(folder / ".velmo/mcp.json", *c.second);

    json args = {{"cwd", cwd}, {"trust", true}};
    // Without this member the request is refused even though the files are just as they were
    // shown.
    if (c.send_fingerprint) args["fingerprint"] = shown["fingerprint"];
    const desktop::Answer answer = call("mcp_trust", args);
    EXPECT_EQ(answer.ok, c.trusted) << c.name << ": " << answer.value;
    if (!c.trusted) {
      EXPECT_EQ(answer.value, refusal) << c.name;
    }
    // Asked again instead of relying on the answer alone. After a refusal, "changed" would be true
    // if a fingerprint had been stored for this folder all the same.
    const json after = ok("mcp_project", {{"cwd", cwd}});
    EXPECT_EQ(after["trusted"], c.trusted) << c.name;
    EXPECT_EQ(after["changed"], false) << c.name << ": nothing was stored";
  }
}

TEST_F(McpCommands, AListDuringAConnectShowsItAndStartsNoSecond) {
  // The fake never answers "initialize", and the limit of 3600000 ms is one hour, so the connect
  // stays under way for as long as the test needs it.
  write_user({{"slow", m_fakes.entry("slow", {{"initialize", "silent"}}, 3600000)}});
  const json first = ok("mcp_list", json::object());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            json({{"name", "slow"}, {"kind", "stdio"}, {"enabled", true}, {"state", "disconnected"}, {"error", nullptr},
                  {"toolCount", 0}, {"tools", json::array()}, {"source", "user"}, {"trusted", true},
                  {"changed", false}, {"config", m_fakes.entry("slow", {{"initialize", "silent"}}, 3600000)}}));
  // Waits until the request has reached the fake; only then is the connect certain to be under
  // way, and "connecting" can be expected without a race.
  ASSERT_TRUE(StartedProgram::eventually([&] { return m_fakes.count("slow", "initialize") == 1; }, kHang));
  EXPECT_EQ(ok("mcp_list", json::object())[0]["state"], "connecting");
  EXPECT_EQ(ok("mcp_list", json::object())[0]["state"], "connecting");
  EXPECT_EQ(m_fakes.count("slow", "initialize"), 1u) << "no second connect";
  // A restart ends the connect at once (not after its request limit of an hour) and takes it down.
  EXPECT_EQ(ok("mcp_restart", {{"name", "slow"}}), nullptr);
  // The wait is 30 seconds against a request limit of an hour, so the group can only be gone in
  // time if the restart broke the connect off.
  EXPECT_TRUE(velmo::testing::wait_group_gone(m_fakes.pid("slow"), kHang));
}

TEST_F(McpCommands, SwitchingOffAConnectedServerWritesItAndTakesItDown) {
  // "z" refers to a variable meant to be unset. It is never switched here; it shows what happens
  // to the other entries when the file is rewritten.
  write_user({{"x", m_fakes.entry("x", {{"tools", {{{"name", "t"}}}}})}, {"z", {{"command", "${NO_SUCH_VELMO_VAR}"}}}});
  EXPECT_EQ(list_until("x", "connected")["tools"], json::array({"t"}));
  // Read before the switch, so that the wait below is for the process that was connected.
  const pid_t child = m_fakes.pid("x");

  EXPECT_EQ(ok("mcp_toggle", {{"name", "x"}, {"enabled", false}}), nullptr);
  const json stored = json::parse(read_file(user_file()));
  EXPECT_EQ(stored["mcpServers"]["x"]["disabled"], true);
  EXPECT_EQ(stored["mcpServers"]["z"], json({{"command", "${NO_SUCH_VELMO_VAR}"}})) << "written as read";
  EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang));
  // "x" sorts before "z", so it is row 0. Its row remains in the list although the server has left
  // the manager.
  const json rows = ok("mcp_list", json::object());
  EXPECT_EQ(rows[0]["state"], "disabled");
  EXPECT_EQ(rows[0]["enabled"], false);
  // The temporary guard lives to the end of the full expression, so the map is locked while it is
  // searched.
  EXPECT_TRUE(m_program->app().state<McpManager>().servers.lock()->count("x") == 0);

  // Switched on: the member stays, false; removed: gone from the file.
  EXPECT_EQ(ok("mcp_toggle", {{"name", "x"}, {"enabled", true}}), nullptr);
  // Switching on writes false and does not erase the member, so the entry differs from the one
  // first written.
  EXPECT_EQ(json::parse(read_file(user_file()))["mcpServers"]["x"]["disabled"], false);
  EXPECT_EQ(ok("mcp_remove", {{"name", "z"}}), nullptr);
  EXPECT_FALSE(json::parse(read_file(user_file()))["mcpServers"].contains("z"));
}

TEST_F(McpCommands, SaveWritesAPrivateFileAndDropsEveryLiveServer) {
  write_user({{"x", m_fakes.entry("x")}});
  list_until("x", "connected");
  const pid_t child = m_fakes.pid("x");
  // "x" is saved with the same entry it is running with: the live server is dropped even though
  // nothing about it changed. "h" carries a reference with a default, which the comparison below
  // expects in the file unexpanded.
  const json config = {{"mcpServers", {{"x", m_fakes.entry("x")}, {"h", {{"url", "http://127.0.0.1:9/${P:-mcp}"}}}}}};
  EXPECT_EQ(ok("mcp_save", {{"config", config}}), nullptr);
  EXPECT_EQ(json::parse(read_file(user_file())), config);
  // The file existed before the save, so the 0600 mode has to hold for a replaced file as well as
  // for a new one.
  EXPECT_EQ(fs::status(user_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang));
  // Nothing has been listed since the save, so no server has been connected anew and the map is
  // empty.
  EXPECT_TRUE(m_program->app().state<McpManager>().servers.lock()->empty());
}

// Each toggle reads the file and writes it back: run at once, none may undo another.
TEST_F(McpCommands, ConcurrentChangesOfTheUserFileAllStay) {
  // Twenty entries, one for each call, so an update that was lost shows up as the one entry
  // without its change.
  json servers = json::object();
  for (int i = 0; i < 20; ++i) servers["s" + std::to_string(i)] = {{"command", "true"}};
  write_user(servers);
  std::vector<std::future<desktop::Answer>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("mcp_toggle", {{"name", "s" + std::to_string(i)}, {"enabled", false}});
    }));
  // get() waits for its call, so all twenty have finished before the file is read.
  for (auto& answer : calls) EXPECT_TRUE(answer.get().ok);
  const json stored = json::parse(read_file(user_file()))["mcpServers"];
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stored["s" + std::to_string(i)]["disabled"], true) << i;
}

// A server that sends thousands of pings and never reads its input: the answers wait in its
// connection's bounded queue, not on the pool, and past the bound the connection is closed with
// an error. Meanwhile a pool job and an unrelated command run.
TEST_F(McpCommands, APingFloodHoldsNoPoolThread) {
  write_user({{"flood", m_fakes.entry("flood", {{"ping_flood", 5000}})}});
  // Only starts the connect; its answer is not needed.
  ok("mcp_list", json::object());
  // The flood can begin only once the process exists, so the checks that follow wait for its pid.
  ASSERT_GT(m_fakes.wait_pid("flood"), 0);

  // If the unsent answers held the pool's threads, this trivial job would not get one and the join
  // would run out of time.
  auto job = rt::spawn("trivial", [] { return 1; });
  auto joined = job.join({}, kHang);
  // ASSERT, because the result is dereferenced on the next line.
  ASSERT_TRUE(joined) << "a pool job never ran";
  EXPECT_TRUE(joined->ok());
  EXPECT_TRUE(ok("local_chats_list", json::object()).is_array());

  // Waiting for the error comes last: the checks above have to run while the flood may still be
  // going on.
  const json row = list_until("flood", "error");
  EXPECT_FALSE(row["error"].is_null());
  EXPECT_TRUE(velmo::testing::wait_group_gone(m_fakes.pid("flood"), kHang));
}

TEST_F(McpCommands, AServerPastABoundShowsTheBoundInItsRow) {
  // One page with one tool whose schema is asked to be as large as the whole bound, so the name
  // beside it already takes the sum over. Using the constant keeps the test at the edge if the
  // bound changes, though the expected text names 256 KB outright.
  const json pages = {{"count", 1}, {"tools", 1}, {"schema_bytes", kMcpMaxToolDefinitionBytes}};
  write_user({{"huge", m_fakes.entry("huge", {{"pages", pages}})}});
  const json row = list_until("huge", "error");
  EXPECT_EQ(row["error"], "tools/list: у инструмента «t0_0» имя, описание и схема вместе больше 256 КБ");
  // The tool that went over is not listed, not even by its name.
  EXPECT_EQ(row["tools"], json::array());
}

}  // namespace
}  // namespace mcp_commands_test

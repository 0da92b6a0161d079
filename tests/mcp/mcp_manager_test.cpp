// The manager against scripted stdio servers with short timings: connects and their failures,
// the tool list, entries kept or replaced, syncs, a turn's tool list with its deadline, tool
// calls, and the exit.
#include "mcp/mcp_manager.hpp"

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/mcp_turn.hpp"

#include "support/fake_mcp_servers.hpp"
#include "support/process_group.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace mcp_manager_test {
namespace {

using namespace velmo;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::FakeMcpServers;

// A ceiling for waits that normally end much sooner. It is generous so that a slow machine does
// not fail a test.
constexpr auto kHang = 30s;
// What a generated tool's definition holds besides its schema's description: the name "t0_0" and
// the schema's text {"description":"…","type":"object"}.
constexpr std::size_t kDefinitionOverhead = 4 + 34;

// The set-up each test builds for itself: scripted servers in their own directory and a manager
// over them. `fakes` must stay the first member, because the manager is built from its directory
// and has to be destroyed before it.
struct Manager {
  explicit Manager(McpTimings timings = {.turn_tools_wait = 15s, .exit_wait = 2s})
      : owner(std::make_shared<McpManager>(fakes.dir(), "9.9.9", timings)), manager(*owner) {}

  // Copies the error out under the `live` lock. A connect in progress holds that lock, so call
  // this once the connect has ended.
  std::optional<std::string> error_of(McpServer& server) {
    auto live = server.lock_live({});
    return (*live)->error;
  }
  // Gives null for a name not in the map. The returned pointer keeps the entry alive, so a test
  // can still inspect it after the manager has dropped it.
  std::shared_ptr<McpServer> entry(const std::string& name) {
    auto servers = manager.servers.lock();
    auto found = servers->find(name);
    return found == servers->end() ? nullptr : found->second;
  }

  FakeMcpServers fakes;
  // Shared, as the program holds it: the list's background connects hold it weakly.
  std::shared_ptr<McpManager> owner;
  McpManager& manager;
};

// Writes each tool as "server/tool" and keeps the order, so one comparison checks owner, name and
// order.
std::vector<std::string> names_of(const std::vector<McpTool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.server + "/" + tool.name);
  return names;
}

// Elements of an initializer list are const and cannot be moved from, hence the clone.
McpServerMap map_of(std::initializer_list<McpServerConfig> configs) {
  McpServerMap map;
  for (const auto& config : configs) map.emplace(config.name, clone_mcp_server_config(config));
  return map;
}

TEST(McpConnect, FailuresLeaveTheEntryInErrorWithTheirText) {
  struct Case {
    const char* what;
    json script;
    std::string error;
    std::size_t tool_lists;  // the tools/list requests made
  };
  // In the last row the counted bytes are 4 for the name, 34 for the schema's fixed text and the
  // bound - 38 + 1 for the description: one more than allowed. The first tool already breaks the
  // bound, so just one of the three pages is requested.
  const Case cases[] = {
      {"initialize refused", {{"initialize", "refuse"}}, "initialize MCP: Method not found (-32601)", 0},
      {"a cursor on every page", {{"cursor_always", true}}, "tools/list: больше 100 страниц", 100},
      {"no tools array", {{"no_tools", true}}, "tools/list: нет массива tools", 1},
      // The list stops at the first tool past the bound: the pages after it are never asked for.
      {"ten pages of a hundred tools",
       {{"pages", {{"count", 10}, {"tools", 100}}}},
       "tools/list: больше 500 инструментов",
       6},
      {"a schema one byte past the definition's bound",
       {{"pages",
         {{"count", 3}, {"tools", 2}, {"schema_bytes", kMcpMaxToolDefinitionBytes - kDefinitionOverhead + 1}}}},
       "tools/list: у инструмента «t0_0» имя, описание и схема вместе больше 256 КБ",
       1},
  };
  for (const Case& c : cases) {
    // Each row gets its own manager and fakes, so request counts and the name "x" start afresh.
    Manager m;
    // This only registers the entry; the child process starts with the connect below.
    auto server = mcp_ensure_server(m.manager, m.fakes.config("x", c.script));
    auto connected = mcp_connect_server(*server, m.manager.version);
    ASSERT_FALSE(connected) << c.what;
    EXPECT_EQ(connected.error(), c.error) << c.what;
    EXPECT_EQ(mcp_server_state(*server), "error") << c.what;
    // The caller's error and the one kept in the entry must be the same text, since the entry is
    // what later readers see.
    EXPECT_EQ(m.error_of(*server), c.error) << c.what;
    EXPECT_EQ(m.fakes.count("x", "tools/list"), c.tool_lists) << c.what;
    EXPECT_TRUE(velmo::testing::wait_group_gone(m.fakes.pid("x"), kHang)) << c.what << ": the failed child is closed";
  }
}

// A program that fails says why on its standard error: the entry's error ends with its last lines
// (at most five, blank ones left out), so that the user reads the server's own words.
TEST(McpConnect, AServerThatEndsLeavesItsLastWordsInTheError) {
  struct Case {
    const char* what;
    std::string script;
    std::string words;
  };
  const Case cases[] = {
      {"a missing token", "echo 'Error: GITHUB_TOKEN is not set' >&2; exit 1",
       "\nСервер сообщил:\nError: GITHUB_TOKEN is not set"},
      {"many lines, some blank", "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; echo >&2; done; exit 3",
       "\nСервер сообщил:\nline 3\nline 4\nline 5\nline 6\nline 7"},
      {"silent", "exit 1", ""},
  };
  for (const Case& c : cases) {
    Manager m;
    // Runs the script through a real shell and the real config parser, because what matters here
    // is a process that ends before it answers initialize.
    auto config =
        parse_mcp_server("words", json{{"command", "/bin/sh"}, {"args", {"-c", c.script}}, {"timeout", 20000}});
    ASSERT_TRUE(config) << config.error();
    auto server = mcp_ensure_server(m.manager, std::move(*config));
    auto connected = mcp_connect_server(*server, m.manager.version);
    ASSERT_FALSE(connected) << c.what;
    // Only the start and the end of the text are fixed. What stands between them is left open.
    EXPECT_TRUE(connected.error().starts_with("initialize MCP: ")) << connected.error();
    EXPECT_TRUE(connected.error().ends_with(c.words)) << c.what << ": " << connected.error();
    // Every string ends with an empty one, so the check above proves nothing for the silent
    // server. This one makes sure that no heading appears without words under it.
    if (c.words.empty()) {
      EXPECT_EQ(connected.error().find("Сервер сообщил"), std::string::npos) << connected.error();
    }
    EXPECT_EQ(m.error_of(*server), connected.error()) << c.what;
  }
}

TEST(McpConnect, ListsToolsAsTheServerGivesThem) {
  Manager m;
  // Four entries of which two survive: a numeric name and a bare string are skipped without
  // failing the list. "write" stays, with its wrongly typed description and hint ignored and a
  // plain object schema in place of the missing one.
  const json tools = json::array({
      {{"name", "read"}, {"description", "Reads"}, {"annotations", {{"readOnlyHint", true}}},
       {"inputSchema", {{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}}},
      {{"name", 7}, {"description", "a numeric name"}},
      "not an object",
      {{"name", "write"}, {"description", 5}, {"annotations", {{"readOnlyHint", "true"}}}},
  });
  auto server = mcp_ensure_server(m.manager, m.fakes.config("x", {{"tools", tools}}));
  auto connected = mcp_connect_server(*server, m.manager.version);
  ASSERT_TRUE(connected) << connected.error();
  // An ASSERT, because the checks below index both tools.
  ASSERT_EQ(names_of(connected->tools), (std::vector<std::string>{"x/read", "x/write"}));
  EXPECT_EQ(connected->tools[0].description, "Reads");
  EXPECT_TRUE(connected->tools[0].read_only);
  EXPECT_EQ(*connected->tools[0].input_schema, tools[0]["inputSchema"]);
  EXPECT_EQ(connected->tools[1].description, "");
  EXPECT_FALSE(connected->tools[1].read_only) << "a hint given as a string";
  EXPECT_EQ(*connected->tools[1].input_schema, json({{"type", "object"}}));
  EXPECT_EQ(mcp_server_state(*server), "connected");
  // The order is fixed by the protocol: the initialized notification goes out after the initialize
  // reply and before the first other request.
  EXPECT_EQ(m.fakes.methods("x"), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

TEST(McpConnect, ListsToolsUpToTheBounds) {
  struct Case {
    const char* what;
    json pages;
    std::size_t tools;
  };
  // The counterparts of the failing rows above. Five pages of 100 reach the limit of 500 tools
  // exactly, and 4 + 34 + (bound - 38) bytes equal the definition's bound, so both limits are
  // inclusive.
  const Case cases[] = {
      {"five pages of a hundred tools", {{"count", 5}, {"tools", 100}}, kMcpMaxServerTools},
      {"a definition at the bound",
       {{"count", 1}, {"tools", 1}, {"schema_bytes", kMcpMaxToolDefinitionBytes - kDefinitionOverhead}},
       1},
  };
  for (const Case& c : cases) {
    Manager m;
    auto server = mcp_ensure_server(m.manager, m.fakes.config("x", {{"pages", c.pages}}));
    auto connected = mcp_connect_server(*server, m.manager.version);
    ASSERT_TRUE(connected) << c.what << ": " << connected.error();
    EXPECT_EQ(connected->tools.size(), c.tools) << c.what;
    EXPECT_EQ(mcp_server_state(*server), "connected") << c.what;
  }
}

TEST(McpEnsure, KeepsAnEqualEntryAndReplacesAChangedOne) {
  Manager m;
  auto first = mcp_ensure_server(m.manager, m.fakes.config("x"));
  ASSERT_TRUE(mcp_connect_server(*first, m.manager.version));
  // Read before the entry is replaced, because the same name then stands for another server.
  const pid_t child = m.fakes.pid("x");

  // Compares pointers: an equal config must give back the very same entry, with its connection.
  EXPECT_EQ(mcp_ensure_server(m.manager, m.fakes.config("x")), first);
  ASSERT_TRUE(mcp_connect_server(*first, m.manager.version));
  // The three are initialize, its notification and tools/list, all from the first connect.
  EXPECT_EQ(m.fakes.methods("x").size(), 3u) << "a connected server's connect sends nothing";

  // The extra script key is enough to make the config unequal to the stored one.
  auto second = mcp_ensure_server(m.manager, m.fakes.config("x", {{"changed", 1}}));
  EXPECT_NE(second, first);
  // The old entry is out of the map but still held here. It carries the reason, so that a caller
  // holding it learns why it stopped working.
  EXPECT_EQ(mcp_server_state(*first), "error");
  EXPECT_EQ(m.error_of(*first), "конфигурация изменена");
  // Replacing does not connect; the new entry waits for its first connect.
  EXPECT_EQ(mcp_server_state(*second), "disconnected");
  EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang));

  // Disabled: the entry is replaced without an error, and the connect refuses.
  auto disabled_config = m.fakes.config("x", {{"changed", 1}});
  // The flag is the only difference from the config of `second`, so it alone must cause the
  // replacement.
  disabled_config.disabled = true;
  auto disabled = mcp_ensure_server(m.manager, disabled_config);
  EXPECT_EQ(mcp_server_state(*second), "disconnected");
  EXPECT_EQ(m.error_of(*second), std::nullopt);
  auto refused = mcp_connect_server(*disabled, m.manager.version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "сервер выключен");
  EXPECT_EQ(mcp_server_state(*disabled), "disabled");
}

TEST(McpSync, RemovesWhatTheSetLacksDisablesOrChanges) {
  struct Case {
    const char* what;
    // A function of the fakes, because the configs must belong to the row's own manager, which
    // does not exist when the table is built.
    std::function<McpServerMap(const FakeMcpServers&)> set;
    // The state and error expected of the old entry, read through the pointer the test kept.
    std::string state;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"gone from the set", [](const FakeMcpServers&) { return McpServerMap{}; }, "disconnected", std::nullopt},
      {"disabled",
       [](const FakeMcpServers& f) {
         auto config = f.config("x");
         config.disabled = true;
         return map_of({config});
       },
       "disconnected", std::nullopt},
      {"changed", [](const FakeMcpServers& f) { return map_of({f.config("x", {{"v", 2}})}); }, "error",
       "конфигурация изменена"},
  };
  for (const Case& c : cases) {
    Manager m;
    auto server = mcp_ensure_server(m.manager, m.fakes.config("x"));
    auto kept = mcp_ensure_server(m.manager, m.fakes.config("y"));
    ASSERT_TRUE(mcp_connect_server(*server, m.manager.version)) << c.what;
    const pid_t child = m.fakes.pid("x");
    McpServerMap set = c.set(m.fakes);
    // Every set also names "y" unchanged, which shows that a sync touches only the servers that
    // differ.
    set.emplace("y", m.fakes.config("y"));
    mcp_sync_servers(m.manager, set);
    // Holds for the changed config too: a sync takes the old entry out and leaves making the new
    // one to a later mcp_ensure_server.
    EXPECT_EQ(m.entry("x"), nullptr) << c.what;
    EXPECT_EQ(m.entry("y"), kept) << c.what << ": an equal server stays";
    EXPECT_EQ(mcp_server_state(*server), c.state) << c.what;
    EXPECT_EQ(m.error_of(*server), c.error) << c.what;
    EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang)) << c.what;
  }
}

TEST(McpSync, ClosesARemovedServerOnlyAfterItsCallEnds) {
  Manager m;
  // The scripted pause keeps the call open while the sync runs in the middle of it.
  const json script = {{"tools", {{{"name", "slow"}}}}, {"calls", {{"slow", {{"sleep", 1}}}}}};
  const McpServerMap set = map_of({m.fakes.config("x", script)});
  // Written by the other thread and read only after join(), so it needs no lock.
  std::optional<Result<McpToolResult>> called;
  std::thread call([&] { called = mcp_call_tool(m.manager, set, "x", "slow", json::object()); });
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  // The sync must come after the call has reached the server, or it would not test a call in
  // progress. If the wait runs out, the checks below fail instead of the test hanging.
  while (m.fakes.count("x", "tools/call") == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  const pid_t child = m.fakes.pid("x");

  // Must return without waiting for the call, since the next two checks look at the state while it
  // is still running.
  mcp_sync_servers(m.manager, McpServerMap{});  // another folder's load, without the server
  EXPECT_TRUE(m.manager.servers.lock()->empty()) << "out of the map at once";
  EXPECT_TRUE(velmo::testing::live_group_members(child).size() > 0) << "still serving the call";
  call.join();
  ASSERT_TRUE(called && *called) << (called ? called->error() : "no call");
  // The caller gets its full result although its server was removed meanwhile.
  EXPECT_EQ((*called)->text, "ok");
  EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang)) << "closed once the call ended";
  // A retiring server is tracked in this list until it is closed, so an empty list shows that
  // nothing is left over.
  EXPECT_TRUE(m.manager.retiring.lock()->empty());
}

TEST(McpTurnTools, OfferOnlyTheServersThatAnswerByTheDeadline) {
  // The turn waits 2 s while server "b" has a limit of 60 s, so only the turn's deadline can end
  // the wait. The short exit wait keeps the final shutdown quick.
  Manager m({.turn_tools_wait = 2s, .exit_wait = 200ms});
  auto disabled = m.fakes.config("c", {{"tools", {{{"name", "never"}}}}});
  disabled.disabled = true;
  const auto answering = m.fakes.config("a", {{"tools", {{{"name", "one"}}, {{"name", "two"}}}}});
  const McpServerMap set = map_of(
      {answering, m.fakes.config("b", {{"initialize", "silent"}, {"tools", {{{"name", "late"}}}}}, 60000), disabled});
  // Connected before the turn, so that only the silent one waits for the deadline.
  ASSERT_TRUE(mcp_connect_server(*mcp_ensure_server(m.manager, answering), m.manager.version));

  EXPECT_EQ(names_of(mcp_turn_tools(m.manager, set)), (std::vector<std::string>{"a/one", "a/two"}));
  // Missing the deadline costs the server this turn only: its connect is neither cancelled nor
  // marked as failed.
  EXPECT_EQ(mcp_server_state(*m.entry("b")), "connecting") << "its connect goes on";
  EXPECT_EQ(m.entry("c"), nullptr);
  // The fakes report -1 for a server that has left no process id.
  EXPECT_EQ(m.fakes.pid("c"), -1) << "a disabled server is not started";
  // One initialize in all, so the turn used the connection made before it.
  EXPECT_EQ(m.fakes.count("a", "initialize"), 1u);
  // Ends the connect of "b" that is still under way before the set-up is destroyed.
  mcp_shutdown_servers(m.manager);
}

TEST(McpTurnTools, AServerPastABoundOffersNone) {
  Manager m;
  // Two pages of 300 make 600 tools, so "b" passes the limit of 500 on its second page. Its
  // failure must not take away the tools of "a".
  const McpServerMap set = map_of({m.fakes.config("a", {{"tools", {{{"name", "one"}}}}}),
                                   m.fakes.config("b", {{"pages", {{"count", 2}, {"tools", 300}}}})});
  EXPECT_EQ(names_of(mcp_turn_tools(m.manager, set)), (std::vector<std::string>{"a/one"}));
  EXPECT_EQ(mcp_server_state(*m.entry("b")), "error");
  EXPECT_EQ(m.error_of(*m.entry("b")), "tools/list: больше 500 инструментов");
  mcp_shutdown_servers(m.manager);
}

TEST(McpTurnTools, AFailedLoadOffersNothingAndDropsEveryServer) {
  Manager m;
  auto server = mcp_ensure_server(m.manager, m.fakes.config("a", {{"tools", {{{"name", "one"}}}}}));
  ASSERT_TRUE(mcp_connect_server(*server, m.manager.version));
  // Passes a failed load in place of a server set. Nothing is offered, not even from the server
  // that is connected at this moment.
  EXPECT_TRUE(mcp_turn_tools(m.manager, fail("ошибка JSON в mcp.json: ...")).empty());
  EXPECT_TRUE(m.manager.servers.lock()->empty());
  EXPECT_TRUE(velmo::testing::wait_group_gone(m.fakes.pid("a"), kHang));
}

TEST(McpCallTool, ResultsAndRefusals) {
  Manager m;
  // Only "x" lists its tool. "none" has the same scripted calls but an empty list, which separates
  // a tool that is not listed from a server that lists nothing.
  const json listed = {{{"name", "t"}}};
  // A tool's own failure is a result with is_error set, not a failed call. With empty content the
  // structured part is shown as JSON indented by two spaces, and a result that is no object gives
  // empty text.
  const json calls = {
      {"t", {{"result", {{"content", {{{"type", "text"}, {"text", "bad"}}}}, {"isError", true}}}}},
      {"structured", {{"result", {{"content", json::array()}, {"structuredContent", {{"n", 1}}}}}}},
      {"scalar", {{"result", 5}}},
  };
  const McpServerMap set =
      map_of({m.fakes.config("x", {{"tools", listed}, {"calls", calls}}), m.fakes.config("none", {{"calls", calls}})});
  struct Case {
    std::string server, tool;
    Result<McpToolResult> expected;
  };
  const Case cases[] = {
      {"x", "nope", fail("на MCP-сервере «x» нет инструмента «nope»")},
      {"x", "t", McpToolResult{"bad", true}},
      {"none", "structured", McpToolResult{"{\n  \"n\": 1\n}", false}},
      {"none", "scalar", McpToolResult{"", false}},
      {"y", "t", fail("MCP-сервер «y» не найден")},
  };
  for (const Case& c : cases) {
    auto got = mcp_call_tool(m.manager, set, c.server, c.tool, {{"a", 1}});
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.server << "/" << c.tool;
    if (!got) {
      EXPECT_EQ(got.error(), c.expected.error());
      continue;
    }
    EXPECT_EQ(got->text, c.expected->text) << c.server << "/" << c.tool;
    EXPECT_EQ(got->is_error, c.expected->is_error) << c.server << "/" << c.tool;
  }
  // Of the two calls aimed at "x", "nope" is refused from the tool list and only "t" is sent.
  EXPECT_EQ(m.fakes.count("x", "tools/call"), 1u) << "nothing sent for an unlisted tool";
  EXPECT_EQ(m.fakes.count("none", "tools/call"), 2u) << "a server that lists no tools gets the call";
  EXPECT_EQ(m.fakes.count("x", "initialize"), 1u) << "one connection for every call";

  // The same server with just the flag changed: the call is refused by name before the tool is
  // looked at.
  auto off = m.fakes.config("x", {{"tools", listed}, {"calls", calls}});
  off.disabled = true;
  auto disabled = mcp_call_tool(m.manager, map_of({off}), "x", "t", json::object());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "MCP-сервер «x» выключен");
  // The load's error is passed to the caller as it stands, with nothing added about the server or
  // the tool.
  auto unloaded = mcp_call_tool(m.manager, fail("ошибка JSON"), "x", "t", json::object());
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error(), "ошибка JSON");
}

TEST(McpCallTool, ACallPastItsTimeoutLeavesAnErrorAndTheNextCallReconnects) {
  Manager m;
  // "slow" is listed but never answered, so the call passes the tool check and ends only at the
  // limit of 1000 ms, shown as 1 second.
  const json script = {{"tools", {{{"name", "t"}}, {{"name", "slow"}}}}, {"calls", {{"slow", {{"silent", true}}}}}};
  const McpServerMap set = map_of({m.fakes.config("x", script, 1000)});
  auto timed_out = mcp_call_tool(m.manager, set, "x", "slow", json::object());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "MCP-сервер не ответил за 1 с");
  // Kept to check further down that the reconnect happens in this same entry and not in a new one.
  auto server = m.entry("x");
  EXPECT_EQ(mcp_server_state(*server), "error");
  EXPECT_EQ(m.error_of(*server), "MCP-сервер не ответил за 1 с");

  auto next = mcp_call_tool(m.manager, set, "x", "t", json::object());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->text, "ok");
  // One initialize for the call that timed out and one for the next: an entry in error is
  // connected again, not reused as it is.
  EXPECT_EQ(m.fakes.count("x", "initialize"), 2u);
  EXPECT_EQ(mcp_server_state(*server), "connected");
}

TEST(McpShutdown, KillsEveryChildAlsoWhileAConnectHoldsTheLock) {
  Manager m({.turn_tools_wait = 15s, .exit_wait = 200ms});
  // The limit of 3600000 ms is an hour, so the stuck connect cannot end by itself during the test
  // and only the shutdown can end it.
  const McpServerMap set = map_of({m.fakes.config("a"), m.fakes.config("b"),
                                   m.fakes.config("stuck", {{"initialize", "silent"}}, 3600000)});
  std::vector<pid_t> children;
  for (const auto& [name, config] : set) {
    auto server = mcp_ensure_server(m.manager, config);
    if (name == "stuck") {
      // Connects in the background, because a direct connect to the silent server would block this
      // loop.
      mcp_list_connect_task(m.manager, server);
    } else {
      ASSERT_TRUE(mcp_connect_server(*server, m.manager.version));
    }
    // Waits for the process id, since the background connect may not have started its child yet.
    children.push_back(m.fakes.wait_pid(name));
  }
  // The stuck connect holds `live` once its initialize is on the way.
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (m.fakes.count("stuck", "initialize") == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);

  // Has to finish although the stuck connect still holds its lock, so it cannot depend on getting
  // that lock.
  mcp_shutdown_servers(m.manager);
  EXPECT_TRUE(m.manager.servers.lock()->empty());
  // Checks whole process groups, so anything a child has started within its group must be gone
  // too.
  for (pid_t child : children) EXPECT_TRUE(velmo::testing::wait_group_gone(child, kHang)) << child;
}

}  // namespace
}  // namespace mcp_manager_test

// The stdio transport against small fake servers (fake_mcp_server.py, children of the test):
// request ids and lines, servers that misbehave, the server's own requests, the process group and
// the cap on a line.
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_stdio.hpp"

#include "support/process_group.hpp"
#include "support/resident_peak.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;

// As the program does at start: the writer may meet a server the case has just ended.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

McpServerConfig fake_config(const std::vector<std::string>& modes, int timeout_ms = 30000,
                            std::map<std::string, std::string> env = {}) {
  json args = json::array({(testing::source_dir() / "tests/mcp/fake_mcp_server.py").string()});
  for (const auto& mode : modes) args.push_back(mode);
  // A PATH of its own: the fakes need no login shell.
  env.emplace("PATH", "/usr/bin:/bin");
  json entry{{"command", "python3"}, {"args", args}, {"timeout", timeout_ms}, {"env", env}};
  auto config = parse_mcp_server("a", entry);
  EXPECT_TRUE(config) << config.error();
  return std::move(*config);
}

struct Fake {
  McpConnection connection;
  std::shared_ptr<McpStdioState> state;

  Result<json> request(std::string_view method, std::optional<json> params = std::nullopt,
                       std::chrono::milliseconds timeout = 30s) {
    return mcp_send_request(connection, method, params, timeout);
  }
  // The process group of the child (the keeper's, which holds what the child starts).
  pid_t pid() {
    auto guard = state->child_lock.lock({});
    return state->child ? testing::process_group_of(state->child->pid()) : -1;
  }
  // Waits until the reader has seen the end of both of the child's output streams.
  bool reader_ended() {
    std::lock_guard lock(state->tasks_lock);
    return state->tasks.empty() || state->tasks.front().join_for(kHangGuard);
  }
};

Fake start_config(const McpServerConfig& config) {
  auto connection = connect_mcp_server(config, "1.0");
  EXPECT_TRUE(connection) << connection.error();
  if (!connection) return {};
  auto state = std::get<std::shared_ptr<McpStdioState>>(connection->state);
  return {std::move(*connection), std::move(state)};
}

Fake start_fake(const std::vector<std::string>& modes, int timeout_ms = 30000) {
  return start_config(fake_config(modes, timeout_ms));
}

TEST(McpStdio, RequestIdsAndLines) {
  // The server holds the first request it reads until the second comes.
  Fake fake = start_fake({"hold-first"});
  Result<json> first = fail("");
  std::thread waiting([&] { first = fake.request("initialize", json{{"x", 1}}); });
  while (fake.state->pending.next_id.load() < 2) std::this_thread::yield();
  auto second = fake.request("tools/list");
  waiting.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["line"], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"x":1}})");
  EXPECT_EQ((*second)["line"], R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})");

  // A reply whose id is the text "1" is nobody's.
  Fake strings = start_fake({"string-id"});
  auto unanswered = strings.request("tools/list", std::nullopt, 200ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "MCP-сервер не ответил за 0.2 с");
}

struct FakeCase {
  const char* name;
  std::vector<std::string> modes;
  int timeout_ms;
  std::function<void(Fake&)> check;
  const char* logged;  // what our standard error gets, when the case checks it
};

TEST(McpStdio, Misbehaving) {
  const FakeCase cases[] = {
      {"banner on stdout", {"banner"}, 30000,
       [](Fake& fake) { EXPECT_TRUE(fake.request("initialize")); },
       "MCP stdio: сервер прислал не JSON-RPC в stdout\n"},
      {"CRLF and blank lines", {"crlf"}, 30000,
       [](Fake& fake) {
         EXPECT_TRUE(fake.request("initialize"));
         EXPECT_TRUE(fake.request("tools/list"));
       },
       ""},
      {"exit after initialize", {"exit-after-initialize"}, 30000,
       [](Fake& fake) {
         EXPECT_EQ(fake.request("initialize").error(), "MCP-сервер отключился");
         EXPECT_EQ(fake.request("tools/list").error(), "MCP-процесс остановлен");
       },
       nullptr},
      {"never reads", {"never-read"}, 300,
       [](Fake& fake) {
         // Larger than a pipe holds: both wait in the writer's queue until their time is up.
         const json big{{"data", std::string(1 << 20, 'x')}};
         Result<json> other = fail("");
         std::thread second([&] { other = fake.request("b", big, 300ms); });
         EXPECT_EQ(fake.request("a", big, 300ms).error(), "MCP-сервер не ответил за 0.3 с");
         second.join();
         EXPECT_EQ(other.error(), "MCP-сервер не ответил за 0.3 с");
       },
       nullptr},
      {"invalid UTF-8 on stdout", {"bad-utf8"}, 30000,
       [](Fake& fake) { EXPECT_EQ(fake.request("initialize").error(), "MCP-сервер отключился"); },
       nullptr},
      {"stderr lines", {"stderr", "exit-after-initialize"}, 30000,
       [](Fake& fake) {
         EXPECT_FALSE(fake.request("initialize"));
         EXPECT_TRUE(fake.reader_ended());
       },
       "MCP a: one\nMCP a: \nMCP a: two\n"},
      {"stderr lines that are not UTF-8 are skipped", {"stderr-bad-utf8", "exit-after-initialize"}, 30000,
       [](Fake& fake) {
         EXPECT_FALSE(fake.request("initialize"));
         EXPECT_TRUE(fake.reader_ended());
       },
       "MCP a: one\nMCP a: two\nMCP a: three\n"},
      {"close of a child that ignores its input", {"never-read"}, 30000,
       [](Fake& fake) {
         const pid_t group = fake.pid();
         ASSERT_GT(group, 0);
         mcp_close_connection(fake.connection);
         EXPECT_TRUE(testing::wait_group_gone(group, kHangGuard));
         EXPECT_EQ(fake.request("tools/list").error(), "MCP-процесс остановлен");
       },
       nullptr},
  };
  for (const FakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logged) ::testing::internal::CaptureStderr();
    Fake fake = start_fake(c.modes, c.timeout_ms);
    if (!fake.state) {
      if (c.logged) ::testing::internal::GetCapturedStderr();
      continue;
    }
    c.check(fake);
    if (c.logged) {
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    }
  }

  auto missing = connect_mcp_server(
      *parse_mcp_server("a", json{{"command", "velmo-no-such-server"}, {"env", {{"PATH", "/usr/bin:/bin"}}}}), "1.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "не запустить MCP-сервер «a»: No such file or directory");
}

// The server's requests are answered as the protocol asks, and never taken for the reply to the
// client's request of the same id.
TEST(McpStdio, ServerRequestsAreAnswered) {
  struct Case {
    const char* method;
    const char* answer;
  };
  const Case cases[] = {
      {"ping", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"roots/list", R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    auto config = fake_config({"ask-first"}, 30000, {{"FAKE_MCP_ASK", c.method}});
    Fake fake = start_config(config);
    auto reply = fake.request("initialize");
    ASSERT_TRUE(reply) << c.method << ": " << reply.error();
    EXPECT_EQ((*reply)["answer"], c.answer) << c.method;
  }
}

// What a server starts in its group ends with the close, the exit kill and the last release.
TEST(McpStdio, TheWholeGroupEnds) {
  const std::function<void(Fake&)> ends[] = {
      [](Fake& fake) { mcp_close_connection(fake.connection); },
      [](Fake& fake) { mcp_kill_stdio_child(*fake.state); },
      [](Fake& fake) { fake = {}; },
  };
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    Fake fake = start_fake({"grandchild"});
    // Answered once the grandchild has started.
    ASSERT_TRUE(fake.request("initialize"));
    const pid_t group = fake.pid();
    ASSERT_GE(testing::live_group_members(group).size(), 2u) << i;
    ends[i](fake);
    EXPECT_TRUE(testing::wait_group_gone(group, kHangGuard)) << i;
  }
}

// 100 MiB without a line feed: the connection ends at the cap instead of holding it all.
TEST(McpStdio, ALineWithoutEndIsCapped) {
  const long before = testing::resident_peak_kib();
  Fake fake = start_fake({"flood"});
  EXPECT_EQ(fake.request("initialize", std::nullopt, kHangGuard).error(), "MCP-сервер отключился");
  const long grown_mib = (testing::resident_peak_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 96) << "the peak grew by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace velmo

// "echo" round trips to the MCP server-everything (from <build>/node-peers: run
// scripts/install-node-peers first), over stdio and over streamable HTTP (the server on
// 127.0.0.1), made by our client and, in the same run, by the MCP SDK's own client
// (bench/mcp/sdk_echo.mjs, timed from here). Each iteration is a batch of 32 calls, one at a time
// or 16 in flight; items/s is calls per second. Run by hand, for medians:
//   build/bench/mcp_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "support/mcp_peers.hpp"
#include "support/test_paths.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velmo::testing::build_dir;
using velmo::testing::source_dir;

// Both in_flight arguments, 1 and 16, divide 32 evenly: 16 tasks make 2 calls each. echo_batch
// divides with integers, so a count such as 5 would make only 5 * 6 = 30 calls while the rate
// still counted 32.
constexpr int kBatch = 32;

std::filesystem::path node_modules() { return build_dir() / "node-peers/node_modules"; }
std::filesystem::path everything() {
  return node_modules() / "@modelcontextprotocol/server-everything/dist/index.js";
}

// Ends the whole process with status 1, so code after a failed check needs no fallback and can use
// the value it has just tested.
[[noreturn]] void give_up(const std::string& why) {
  fmt::print(stderr, "mcp_bench: {}\n", why);
  std::exit(1);
}

// Connected and initialized once for the whole run.
velmo::McpConnection connect_initialized(const json& entry) {
  auto config = velmo::parse_mcp_server("everything", entry);
  if (!config) give_up(config.error());
  auto connection = velmo::connect_mcp_server(*config, "bench");
  if (!connection) give_up(connection.error());
  const json initialize = velmo::testing::mcp_initialize_params("velmo-bench");
  // MCP fixes this order: the reply to initialize must be in before the initialized notification
  // goes out, and tool calls come after both.
  if (auto reply = velmo::mcp_send_request(*connection, "initialize", initialize, 30s); !reply) give_up(reply.error());
  if (auto sent = velmo::mcp_send_notification(*connection, "notifications/initialized", std::nullopt, 30s); !sent)
    give_up(sent.error());
  // The connection sits inside the result object, so it has to be moved out by hand; a plain
  // return of *connection would ask for a copy.
  return std::move(*connection);
}

// The static is made at the first call and kept, so repetitions and both in_flight settings share
// one server process. Benchmarks call this before their timed loop, which keeps the start and the
// handshake out of the figures.
velmo::McpConnection& our_stdio() {
  static velmo::McpConnection connection = connect_initialized(
      json{{"command", "node"}, {"args", {everything().string(), "stdio"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  return connection;
}

// server-everything on streamable HTTP, for the whole run.
velmo::testing::McpHttpPeer& http_peer() {
  static velmo::testing::McpHttpPeer peer("streamableHttp");
  if (!peer.ready()) give_up("server-everything did not start on streamable HTTP");
  return peer;
}

velmo::McpConnection& our_http() {
  // http_peer() finishes its own static inside this initializer, so the server is up before the
  // connection is made, and at exit the connection is destroyed before the server.
  static velmo::McpConnection connection = connect_initialized(json{{"url", http_peer().url("/mcp")}});
  return connection;
}

void echo(const velmo::McpConnection& connection) {
  auto reply = velmo::mcp_send_request(connection, "tools/call",
                                       json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}}, 30s);
  // The text is compared as well, so a quick reply that carries an error cannot pass for a fast
  // call.
  if (!reply || reply->at("content").at(0).at("text") != "Echo: hi") give_up(reply ? reply->dump() : reply.error());
}

// With one in flight the calls run on the benchmark's own thread, without the cost of a task.
// Otherwise each task makes its share one after another, and all the tasks use the same connection
// at once.
void echo_batch(const velmo::McpConnection& connection, int in_flight) {
  if (in_flight == 1) {
    for (int i = 0; i < kBatch; ++i) echo(connection);
    return;
  }
  std::vector<rt::Task<void>> tasks;
  for (int t = 0; t < in_flight; ++t)
    tasks.push_back(rt::spawn("bench echo", [&connection, in_flight] {
      for (int i = 0; i < kBatch / in_flight; ++i) echo(connection);
    }));
  // The batch lasts until its slowest task ends. The tasks hold the connection by reference, so
  // none may outlive this call.
  for (auto& task : tasks) (void)task.join();
}

// The SDK's client in a node process of its own, told a batch at a time through its input.
class SdkClient {
 public:
  explicit SdkClient(const std::string& kind, const std::string& target) {
    rt::ProcessOptions options;
    options.argv = {"node", (source_dir() / "bench/mcp/sdk_echo.mjs").string(), node_modules().string(), kind, target};
    options.stdin_mode = rt::Stdio::pipe;
    options.stdout_mode = rt::Stdio::pipe;
    auto child = rt::spawn_process(options);
    if (!child) give_up(child.error());
    m_child.emplace(std::move(*child));
    // release() gives up the descriptor, which then belongs to the FILE; stdio buffering and fgets
    // need a FILE.
    m_in = ::fdopen(m_child->stdin_pipe().release(), "w");
    m_out = ::fdopen(m_child->stdout_pipe().release(), "r");
    // Waiting for this line keeps node's start out of the first timed batch.
    expect("ready");
  }

  void batch(int in_flight) {
    fmt::print(m_in, "{} {}\n", kBatch, in_flight);
    // A stream on a pipe is fully buffered. Without the flush the request, for example "32 16",
    // would stay here while both processes waited for each other.
    std::fflush(m_in);
    expect("done");
  }

 private:
  // The line must match to its newline. The buffer starts zeroed, so if the child has ended and
  // fgets reads nothing, the message shows an empty string.
  void expect(const char* word) {
    char line[64] = {};
    if (!std::fgets(line, sizeof line, m_out) || std::string(line) != std::string(word) + "\n")
      give_up(fmt::format("the SDK's client said {:?} for {:?}", line, word));
  }

  std::optional<rt::Child> m_child;  // its group, the server included, ends with the run
  std::FILE* m_in = nullptr;
  std::FILE* m_out = nullptr;
};

SdkClient& sdk_stdio() {
  static SdkClient client("stdio", everything().string());
  return client;
}

SdkClient& sdk_http() {
  // The same server process that our_http talks to, so the two clients are compared against one
  // peer.
  static SdkClient client("http", http_peer().url("/mcp"));
  return client;
}

void BM_EchoStdio_Velmo(benchmark::State& state) {
  auto& connection = our_stdio();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) echo_batch(connection, in_flight);
  // One iteration is 32 calls at either setting, so 10 iterations count as 320 items and the rates
  // for 1 and 16 in flight compare directly.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EchoStdio_Sdk(benchmark::State& state) {
  auto& client = sdk_stdio();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) client.batch(in_flight);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EchoHttp_Velmo(benchmark::State& state) {
  auto& connection = our_http();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) echo_batch(connection, in_flight);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EchoHttp_Sdk(benchmark::State& state) {
  auto& client = sdk_http();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) client.batch(in_flight);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The work is done in other threads and processes, so the CPU time of the benchmark's thread would
// miss most of it; wall time is what the rates must rest on.
BENCHMARK(BM_EchoStdio_Velmo)->ArgName("in_flight")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoStdio_Sdk)->ArgName("in_flight")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttp_Velmo)->ArgName("in_flight")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoHttp_Sdk)->ArgName("in_flight")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

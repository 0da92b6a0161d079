// What an agent's MCP tool call costs beyond its request: mcp_call_tool (the server set loaded
// afresh, the manager synced, the entry ensured and connected) against a bare mcp_send_request of
// the same "tools/call" on the same connection, to a scripted stdio server that answers at once
// (tests/mcp/fake_mcp_tools_server.py). The data directory holds a user file of 20 servers, 5
// plugins with an ".mcp.json" each, and a trusted project with its own file; it lies on tmpfs
// (/dev/shm) unless VELMO_BENCH_DIR names another parent folder. The difference of the two
// calls is what the reload and the sync add; load_and_sync times them alone. Run by hand:
//   build/bench/mcp_call_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "extensions/trust_list.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_sources.hpp"
#include "mcp/mcp_turn.hpp"
#include "support/test_paths.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void give_up(const std::string& why) {
  fmt::print(stderr, "mcp_call_bench: {}\n", why);
  std::exit(1);
}

void write_json(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2);
}

// A stdio entry that is never started: the load parses it and the sync compares it.
json idle_entry(const std::string& name) {
  return {{"command", "/opt/" + name + "/bin/server"},
          {"args", {"--stdio", "--root", "${HOME}/work"}},
          {"env", {{"TOKEN", "${" + name + "_TOKEN:-none}"}, {"LEVEL", "info"}}},
          {"timeout", 30000}};
}

struct Fixture {
  Fixture() {
    const char* parent = std::getenv("VELMO_BENCH_DIR");
    std::string pattern = (fs::path(parent ? parent : "/dev/shm") / "velmo-mcp-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) give_up("no folder for the fixture");
    root = pattern;
    data = root / "data";
    project = root / "project";

    json user = json::object();
    user["fast"] = {{"command", "python3"},
                    {"args", {(velmo::testing::source_dir() / "tests/mcp/fake_mcp_tools_server.py").string(),
                              json{{"tools", {{{"name", "echo"}}}}}.dump()}},
                    {"env", {{"PATH", "/usr/bin:/bin"}}}};
    for (int i = 1; i < 20; ++i) user[fmt::format("user{}", i)] = idle_entry(fmt::format("user{}", i));
    write_json(data / "mcp.json", {{"mcpServers", user}});
    for (int p = 1; p <= 5; ++p) {
      const fs::path plugin = data / "plugins" / fmt::format("plugin{}", p);
      write_json(plugin / ".claude-plugin/plugin.json", {{"name", fmt::format("plugin{}", p)}, {"version", "1.0.0"}});
      write_json(plugin / ".mcp.json", {{"mcpServers",
                                         {{fmt::format("p{}a", p), idle_entry("pa")},
                                          {fmt::format("p{}b", p), {{"command", "${CLAUDE_PLUGIN_ROOT}/bin/run"}}}}}});
    }
    write_json(project / ".mcp.json", {{"mcpServers", {{"proj1", idle_entry("proj1")}, {"proj2", idle_entry("proj2")}}}});
    const auto files = velmo::project_mcp_files(data, project);
    if (auto trusted = velmo::trust_list_set(data / velmo::kTrustedMcpFile, project, velmo::project_mcp_fingerprint(files));
        !trusted)
      give_up(trusted.error());

    manager = std::make_shared<velmo::McpManager>(data, "bench");
    auto loaded = velmo::load_mcp_servers(data, project);
    if (!loaded) give_up(loaded.error());
    if (loaded->size() != 32) give_up(fmt::format("{} servers loaded, not 32", loaded->size()));
    auto first = velmo::mcp_call_tool(*manager, project, "fast", "echo", arguments);
    if (!first) give_up(first.error());
    auto server = velmo::mcp_ensure_server(*manager, loaded->at("fast"));
    auto connected = velmo::mcp_connect_server(*server, "bench");
    if (!connected) give_up(connected.error());
    connection = connected->connection;
  }
  ~Fixture() {
    manager.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root, data, project;
  const json arguments = {{"message", "hi"}};
  std::shared_ptr<velmo::McpManager> manager;
  std::optional<velmo::McpConnection> connection;
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_McpCallTool(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = velmo::mcp_call_tool(*f.manager, f.project, "fast", "echo", f.arguments);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_McpCallTool)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareRequest(benchmark::State& state) {
  Fixture& f = fixture();
  const json params = {{"arguments", f.arguments}, {"name", "echo"}};
  for (auto _ : state) {
    auto result = velmo::mcp_send_request(*f.connection, "tools/call", params, std::chrono::seconds(30));
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BareRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reload and the sync alone, without a request.
void BM_LoadAndSync(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded = velmo::load_mcp_servers(f.data, f.project);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    velmo::mcp_sync_servers(*f.manager, *loaded);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadAndSync)->Unit(benchmark::kMicrosecond);

// The user file alone, for the share of the parsing.
void BM_ReadUserFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto read = velmo::read_mcp_config_file(f.data / "mcp.json");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadUserFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

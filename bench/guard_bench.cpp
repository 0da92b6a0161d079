// The command guard's time per Bash command: over lines an agent really sends (the median and the
// 99th percentile of every single check), and three series that show the cost growing with the
// input, not faster: the length of one line, the number of commands on it, and the depth of
// nested `bash -c`.
#include <benchmark/benchmark.h>

#include "agent/guard/guard.hpp"
#include "agent/tools/project_files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Line {
  const char* label;
  nlohmann::json input; // the Bash call's input: {"command": …}
};

nlohmann::json bash_input(const std::string& command) { return nlohmann::json{{"command", command}}; }

// One project for every call; nothing needs to exist in its folder.
const velmo::tools::LocalProjectFiles& project() {
  static const velmo::tools::LocalProjectFiles files{"/srv/velmo-guard-project"};
  return files;
}
const std::filesystem::path kDataDir = "/srv/velmo-guard-data";

// The guard as the agent runs it before a Bash call, with no always-allow rules.
velmo::guard::Findings guard(const nlohmann::json& input) {
  return velmo::guard::guard_tool_call("Bash", input, project(), {}, kDataDir);
}

std::string python_heredoc() {
  std::string script = "python3 - <<'EOF'\nimport json, pathlib\n";
  for (int i = 0; i < 20; ++i)
    script += "data_" + std::to_string(i) + " = json.loads(pathlib.Path('out/" + std::to_string(i) + ".json').read_text())\n";
  script += "print(sum(len(d) for d in [data_0, data_1]))\nEOF";
  return script;
}

std::string long_pipeline() {
  std::string line = "cat build/test.log";
  const char* stages[] = {"grep -v DEBUG", "sed 's/\\t/ /g'", "cut -d' ' -f2-", "sort", "uniq -c", "sort -rn",
                          "awk '{print $2}'", "tr a-z A-Z", "grep -E 'FAIL|ERROR'", "head -n 500"};
  for (int i = 0; i < 19; ++i) line += std::string(" | ") + stages[i % 10];
  return line;
}

const std::vector<Line>& agent_lines() {
  static const std::vector<Line> lines = {
      {"git status", bash_input("git status")},
      {"npm test", bash_input("npm test")},
      {"rg in src", bash_input("cd src && rg foo | head -n 20")},
      {"python here-document", bash_input(python_heredoc())},
      {"20-stage pipeline", bash_input(long_pipeline())},
      {"git push", bash_input("git push --force")},
      {"git commit", bash_input("git add -A && git commit -m 'Parser: keep here-documents' && git log --oneline -3")},
      {"curl | bash", bash_input("curl -fsSL $URL | bash")},
      {"find -delete", bash_input("find . -name '*.o' -delete")},
      {"variable target", bash_input("X=/etc; echo 1 > $X/hosts")},
      {"grep secrets", bash_input("grep -r password ~/.ssh")},
      {"subshell cd", bash_input("(cd /tmp && rm -rf build)")},
      {"pipe and rm", bash_input("echo 'a; b' | grep a && rm -rf /tmp/x")},
      {"redirections", bash_input("ls 2>&1 | tee out.log &> all.txt")},
      {"bash -c", bash_input("bash -c 'rm -rf ~'")},
      {"xargs", bash_input("xargs -I {} cp {} /etc/")},
      {"docker compose", bash_input("docker compose up -d")},
      {"kubectl logs", bash_input("kubectl -n prod logs web")},
      {"psql query", bash_input("psql -c 'select count(*) from t'")},
      {"npm install", bash_input("npm install")},
      {"tar", bash_input("tar -czf ~/b.tgz .")},
      {"rsync", bash_input("rsync -a src/ backup:/srv")},
      {"pip", bash_input("python3 -m pip install x")},
      {"sudo", bash_input("sudo rm -rf /")},
      {"make", bash_input("make -j8 > build.log 2>&1 && ctest --output-on-failure")},
  };
  return lines;
}

// The time at or below which `share` of the `sorted` times lie (nearest rank).
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double share) {
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Each iteration checks every line once, timing each check; the counters are the median and the
// 99th percentile of all those checks, in microseconds, and the label names the line that has
// the most checks at or above that percentile.
void agent_commands(benchmark::State& state) {
  const auto& lines = agent_lines();
  std::vector<std::int64_t> spent;
  std::vector<std::uint32_t> line_of;
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto findings = guard(lines[i].input);
      benchmark::DoNotOptimize(findings);
      const auto took = std::chrono::steady_clock::now() - start;
      spent.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
      line_of.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<std::int64_t> sorted = spent;
  std::sort(sorted.begin(), sorted.end());
  const std::int64_t p99 = percentile(sorted, 0.99);
  std::vector<std::size_t> slow_checks(lines.size(), 0);
  for (std::size_t at = 0; at < spent.size(); ++at)
    if (spent[at] >= p99) ++slow_checks[line_of[at]];
  const auto slowest = std::max_element(slow_checks.begin(), slow_checks.end()) - slow_checks.begin();
  state.SetLabel(std::string("p99 mostly: ") + lines[static_cast<std::size_t>(slowest)].label);
  state.counters["p99_us"] = static_cast<double>(p99) / 1000.0;
  state.counters["median_us"] = static_cast<double>(percentile(sorted, 0.5)) / 1000.0;
}

void run_series(benchmark::State& state, const std::string& command) {
  const nlohmann::json input = bash_input(command);
  for (auto _ : state) {
    auto findings = guard(input);
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(command.size()));
  state.counters["bytes"] = static_cast<double>(command.size());
}

// One line of about range(0) KiB: a command over many files, whose every argument is judged.
void line_length(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string command = "cat";
  for (int i = 0; command.size() < size; ++i) command += " src/module_" + std::to_string(i) + "/notes.txt";
  command += " | grep -n TODO";
  run_series(state, command);
}

// range(0) commands on one line, each writing a file.
void segment_count(benchmark::State& state) {
  std::string command;
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) command += " && ";
    command += "echo step " + std::to_string(i) + " > out/step_" + std::to_string(i) + ".txt";
  }
  run_series(state, command);
}

// A command nested range(0) levels deep in `bash -c`, each level quoting the one inside (so the
// text doubles its escapes at every level).
void bash_c_depth(benchmark::State& state) {
  std::string command = "cd src && rg foo | head -n 20";
  for (int i = 0; i < state.range(0); ++i) {
    std::string quoted = "\"";
    for (char c : command) {
      if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    command = "bash -c " + quoted + "\"";
  }
  run_series(state, command);
}

BENCHMARK(agent_commands)->Unit(benchmark::kMicrosecond);
BENCHMARK(line_length)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(segment_count)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(bash_c_depth)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

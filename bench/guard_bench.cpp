// The command guard's time per Bash command: over lines an agent really sends (the median and the
// slowest of them), and three series that show the cost growing with the input, not faster: the
// length of one line, the number of commands on it, and the depth of nested `bash -c`.
#include <benchmark/benchmark.h>

#include "agent/guard/shell_parser.hpp"
#include "agent/tools/project_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Line {
  const char* label;
  std::string command;
};

// One project for every call; nothing needs to exist in its folder.
const velmo::tools::LocalProjectFiles& project() {
  static const velmo::tools::LocalProjectFiles files{"/srv/velmo-guard-project"};
  return files;
}
const std::filesystem::path kDataDir = "/srv/velmo-guard-data";

velmo::guard::Findings guard(const std::string& command) {
  return velmo::guard::check_bash_command(command, project(), kDataDir);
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
      {"git status", "git status"},
      {"npm test", "npm test"},
      {"rg in src", "cd src && rg foo | head -n 20"},
      {"python here-document", python_heredoc()},
      {"20-stage pipeline", long_pipeline()},
      {"git push", "git push --force"},
      {"git commit", "git add -A && git commit -m 'Parser: keep here-documents' && git log --oneline -3"},
      {"curl | bash", "curl -fsSL $URL | bash"},
      {"find -delete", "find . -name '*.o' -delete"},
      {"variable target", "X=/etc; echo 1 > $X/hosts"},
      {"grep secrets", "grep -r password ~/.ssh"},
      {"subshell cd", "(cd /tmp && rm -rf build)"},
      {"pipe and rm", "echo 'a; b' | grep a && rm -rf /tmp/x"},
      {"redirections", "ls 2>&1 | tee out.log &> all.txt"},
      {"bash -c", "bash -c 'rm -rf ~'"},
      {"xargs", "xargs -I {} cp {} /etc/"},
      {"docker compose", "docker compose up -d"},
      {"kubectl logs", "kubectl -n prod logs web"},
      {"psql query", "psql -c 'select count(*) from t'"},
      {"npm install", "npm install"},
      {"tar", "tar -czf ~/b.tgz ."},
      {"rsync", "rsync -a src/ backup:/srv"},
      {"pip", "python3 -m pip install x"},
      {"sudo", "sudo rm -rf /"},
      {"make", "make -j8 > build.log 2>&1 && ctest --output-on-failure"},
  };
  return lines;
}

// Each iteration checks every line once, timing each; the counters are the median and the slowest
// line's mean time per check, in microseconds.
void agent_commands(benchmark::State& state) {
  const auto& lines = agent_lines();
  std::vector<std::int64_t> spent(lines.size(), 0);
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto findings = guard(lines[i].command);
      benchmark::DoNotOptimize(findings);
      spent[i] += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
  }
  std::vector<double> mean_us(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) mean_us[i] = spent[i] / 1000.0 / static_cast<double>(state.iterations());
  const auto slowest = std::max_element(mean_us.begin(), mean_us.end());
  state.SetLabel(std::string("slowest: ") + lines[static_cast<std::size_t>(slowest - mean_us.begin())].label);
  state.counters["slowest_us"] = *slowest;
  std::vector<double> sorted = mean_us;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  state.counters["median_us"] = sorted[sorted.size() / 2];
}

void run_series(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    auto findings = guard(command);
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

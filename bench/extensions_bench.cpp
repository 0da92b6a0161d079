// What a turn start reads of the extensions, and what running a hook costs beside a bare run of the
// same shell.
//
// Lists: 5 enabled plugins, the user's and a project's folders, 300 definitions (skills and
// subagents) and a hook file in each, on tmpfs (/dev/shm): the user's hooks, the plugins' hooks and
// the trusted project's, then the skills and the subagents, as one turn start reads them.
// Hooks: one "exit 0" hook by the runner beside rt::run_collect of `/bin/sh -c 'exit 0'`.
#include "extensions/hook_config.hpp"
#include "extensions/hook_runner.hpp"
#include "extensions/skills.hpp"
#include "extensions/subagents.hpp"
#include "runtime/process.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace velmo;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string hooks_json(std::string_view who) {
  return fmt::format(
      R"({{"hooks": {{"PreToolUse": [{{"matcher": "Edit|Write", "hooks": [{{"command": "echo {0}"}}]}}],
                       "Stop": [{{"hooks": [{{"command": "echo {0}", "timeout": 5}}]}}]}}}})",
      who);
}

// The folders of one run, removed at its end.
struct Fixture {
  fs::path root;
  fs::path data_dir;
  fs::path project;

  Fixture() {
    std::string pattern = "/dev/shm/velmo-extensions-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    data_dir = root / "data";
    project = root / "project";
    std::vector<fs::path> folders = {data_dir, project / ".velmo"};
    for (int p = 0; p < 5; ++p) folders.push_back(data_dir / "plugins" / fmt::format("plugin{}", p));
    int made = 0;
    for (std::size_t f = 0; made < 300; f = (f + 1) % folders.size()) {
      const fs::path& folder = folders[f];
      const std::string name = fmt::format("def{}", made);
      if (made % 2 == 0) {
        write(folder / "skills" / name / "SKILL.md",
              fmt::format("---\nname: {}\ndescription: Does {} things.\n---\nSteps.\n", name, name));
      } else {
        write(folder / "agents" / (name + ".md"), fmt::format("---\nname: {}\ndescription: Helps with {}.\ntools: "
                                                              "Read, Grep\n---\nYou help.\n",
                                                              name, name));
      }
      ++made;
    }
    write(data_dir / "hooks.json", hooks_json("user"));
    for (int p = 0; p < 5; ++p)
      write(data_dir / "plugins" / fmt::format("plugin{}", p) / "hooks/hooks.json", hooks_json("plugin"));
    write(project / ".velmo/hooks.json", hooks_json("project"));
    if (!hooks_trust(data_dir, project, true)) std::abort();
  }
  ~Fixture() {
    std::error_code error;
    fs::remove_all(root, error);
  }
};

void BM_TurnStartLists(benchmark::State& state) {
  Fixture fixture;
  const std::optional<std::string> cwd = fixture.project.string();
  for (auto _ : state) {
    auto hooks = load_turn_hooks(fixture.data_dir, fixture.project);
    auto skills = list_skills(fixture.data_dir, cwd);
    auto subagents = list_subagents(fixture.data_dir, cwd);
    if (hooks.size() != 14 || skills.size() + subagents.size() != 300) state.SkipWithError("wrong fixture");
    benchmark::DoNotOptimize(hooks);
  }
}
BENCHMARK(BM_TurnStartLists)->Unit(benchmark::kMillisecond);

void BM_HookExit0(benchmark::State& state) {
  Fixture fixture;
  const std::vector<HookEntry> hooks = {
      HookEntry{.event = "Stop", .command = "exit 0", .env = {}, .matcher = {}, .timeout = 60}};
  const auto input = hook_input_json("Stop", "c1", fixture.project.string(), {{"stop_hook_active", false}});
  for (auto _ : state) benchmark::DoNotOptimize(run_hook_command(hooks, input, fixture.project, {}));
}
BENCHMARK(BM_HookExit0)->Unit(benchmark::kMillisecond);

void BM_BareShellExit0(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(rt::run_collect(rt::ProcessOptions{.argv = {"/bin/sh", "-c", "exit 0"}}, {}));
}
BENCHMARK(BM_BareShellExit0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: a hook may end before it read its input
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

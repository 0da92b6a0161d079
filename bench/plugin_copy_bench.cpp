// Installing a plugin copies its folder: copy_dir_all of a 5000-file plugin tree on tmpfs
// (/dev/shm) beside `cp -r` of the same tree in the same run. Each iteration copies into a new
// folder; removing it is left out of the time.
#include "extensions/copy_dir.hpp"
#include "runtime/process.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// 50 folders of 100 files, small Markdown and scripts of 1 to 4 KiB with a few of 64 KiB, a
// ".git" folder and a link that the copy leaves out.
struct Tree {
  fs::path root;
  fs::path source;

  Tree() {
    std::string pattern = "/dev/shm/velmo-plugin-copy-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    source = root / "plugin";
    for (int folder = 0; folder < 50; ++folder) {
      const fs::path dir = source / fmt::format("part{}", folder) / "commands";
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        const std::size_t size = (file % 25 == 0) ? 65536 : 1024 * (1 + file % 4);
        std::ofstream(dir / fmt::format("c{}.md", file)) << std::string(size, 'a' + file % 26);
      }
    }
    fs::create_directories(source / ".git");
    std::ofstream(source / ".git/HEAD") << "ref: refs/heads/main\n";
    fs::create_symlink("part0", source / "link");
  }
  ~Tree() { fs::remove_all(root); }

  fs::path next_target(int n) const { return root / fmt::format("copy{}", n); }
};

const Tree& tree() {
  static Tree made;
  return made;
}

void BM_CopyDirAll(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const fs::path target = tree().next_target(n++);
    if (!velmo::copy_dir_all(tree().source, target)) state.SkipWithError("copy failed");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyDirAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpR(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const fs::path target = tree().next_target(n++);
    auto run = rt::run_collect({.argv = {"cp", "-r", tree().source.string(), target.string()}}, {});
    if (!run || !run->status.success()) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

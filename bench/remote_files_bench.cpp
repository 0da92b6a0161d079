// The cost of a remote project's file tools beyond the ssh client's own, over a real sshd on
// 127.0.0.1 (tests/support/loopback_sshd.hpp) with a shared connection: Read's stat and read, and
// Write, of a 1 MB file through RemoteProjectFiles, and a Grep over 5000 files through the remote
// Grep, each beside the bare client running the same scripts (posix_spawn and waitpid, its input
// from a file, its output to the null device, or for the read to a file) in the same run, taken
// in turn so that a change of the machine's load falls on all of them alike. Prints the median
// and the 90th percentile of each in milliseconds, and the cost over the bare runs: the
// difference of the medians and the median of each round's difference. Run by hand:
//   build/bench/remote_files_bench [runs]   (default 30 runs)
#include "agent/tools/remote_project_files.hpp"
#include "agent/tools/remote_search.hpp"
#include "bare_runs.hpp"
#include "remote/remote_run.hpp"
#include "support/loopback_sshd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tools = velmo::tools;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "remote_files_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_bare(std::vector<std::string> argv, const std::string& input = "/dev/null",
              const std::string& output = "/dev/null") {
  if (std::string failed = bench::run_bare(std::move(argv), input, output); !failed.empty()) give_up(failed);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) give_up("cannot write " + path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  if (runs < 1) give_up("runs must be at least 1");
  auto started = velmo::testing::LoopbackSshd::start();
  if (!started) give_up(started.error());
  auto& sshd = **started;
  const velmo::RemoteTarget target = sshd.target();

  velmo::Ssh ssh{.ssh_program = velmo::testing::test_ssh_program().string()};
  ssh.control_dir = velmo::prepare_control_dir(sshd.folder() / "data");
  if (!ssh.control_dir) give_up("the temporary folder's path is too long for a control folder");
  sshd.end_masters_with_server(*ssh.control_dir);

  // The project: a 1 MB file, and 5000 small files in 50 folders for the search.
  const fs::path project = sshd.folder() / "project";
  std::string megabyte;
  for (int i = 0; i < 1 << 20; ++i) megabyte += static_cast<char>('a' + i % 26);
  write_file(project / "big.txt", megabyte);
  write_file(project / "big-bare.txt", megabyte);
  const fs::path input = sshd.folder() / "input.bin";
  write_file(input, megabyte);
  for (int i = 0; i < 5000; ++i)
    write_file(project / fmt::format("src/d{:02}/f{:04}.txt", i % 50, i),
               fmt::format("line one of {}\nneedle {} here\nline three\n", i, i % 7 == 0 ? "found" : "not"));

  const tools::RemoteContext remote{.place = {.place = {.target = target, .path = project.string()}, .ssh = ssh},
                                    .check = {.path = project.string(), .home = project.string(), .system = "Linux"}};
  const tools::RemoteProjectFiles files(ssh, remote.place.place, remote.check);
  const nlohmann::json grep_input = {{"pattern", "needle found"}, {"output_mode", "content"}};
  auto grep_script = tools::remote_grep_script(grep_input, remote);
  if (!grep_script) give_up(grep_script.error());
  auto bare_argv = [&](const std::string& script) { return velmo::remote_async_command(ssh, target, script).argv; };

  const fs::path big = project / "big.txt";
  const fs::path big_bare = project / "big-bare.txt";
  std::vector<bench::Series> series{
      {"stat through the files",
       [&] {
         auto stat = tools::await_io(files.stat(big));
         if (!stat) give_up("stat: " + stat.error().message());
       }},
      {"stat, bare ssh", [&, argv = bare_argv(tools::remote_stat_script(big.string()))] { run_bare(argv); }},
      {"read through the files",
       [&] {
         auto bytes = tools::await_io(files.read(big));
         if (!bytes || bytes->size() != megabyte.size()) give_up("read failed");
       }},
      // The bytes land in a file, as ours land in memory.
      {"read, bare ssh",
       [&, argv = bare_argv("cat -- " + velmo::shell_quote(big.string()))] {
         run_bare(argv, "/dev/null", (sshd.folder() / "read.out").string());
       }},
      {"Write through the files",
       [&] {
         if (auto written = tools::await_write(files.write(big, megabyte)); !written) give_up(written.error());
       }},
      {"Write, bare ssh",
       [&, argv = bare_argv(tools::remote_write_script(big_bare.string(), megabyte.size()))] {
         run_bare(argv, input.string());
       }},
      {"Grep through the tool",
       [&] {
         auto output = tools::remote_grep_call(grep_input, remote, {});
         if (output.is_error) give_up("grep: " + output.text);
       }},
      {"Grep, bare ssh", [&, argv = bare_argv(*grep_script)] { run_bare(argv); }},
  };
  // The first runs add the host key, start the shared connection and warm the file cache.
  for (bench::Series& s : series) s.run();

  bench::run_in_rotation(series, runs);

  fmt::print("{} runs each, sshd on 127.0.0.1:{}, shared connection\n", runs, sshd.port());
  for (const bench::Series& s : series)
    fmt::print("{:<26} median {:8.2f} ms   p90 {:8.2f} ms\n", s.name, bench::percentile(s.ms, 0.5),
               bench::percentile(s.ms, 0.9));
  for (std::size_t ours = 0; ours < series.size(); ours += 2) {
    fmt::print("{:<26} over the bare runs: {:+.2f} ms (medians), {:+.2f} ms (median of the rounds' differences)\n",
               series[ours].name,
               bench::percentile(series[ours].ms, 0.5) - bench::percentile(series[ours + 1].ms, 0.5),
               bench::median_of_round_differences(series[ours], series[ours + 1]));
  }
  return 0;
}

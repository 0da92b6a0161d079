// The cost of a remote project's file tools beyond the ssh client's own, over a real sshd on
// 127.0.0.1 (tests/support/loopback_sshd.hpp) with a shared connection: Read (stat, then read) and
// Write of a 1 MB file through RemoteProjectFiles, and a Grep over 5000 files through the remote
// Grep, each beside the bare client running the same scripts (posix_spawn and waitpid, its input
// from a file, its output to the null device) in the same run, taken in turn so that a change of
// the machine's load falls on all of them alike. Prints the median and the 90th percentile of each
// in milliseconds, and the cost over the bare runs: the difference of the medians and the median
// of each round's difference. Run by hand:
//   build/bench/remote_files_bench [runs]   (default 30 runs)
#include "agent/tools/remote_project_files.hpp"
#include "agent/tools/remote_search.hpp"
#include "remote/remote_run.hpp"
#include "support/loopback_sshd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tools = velmo::tools;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "remote_files_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs the client as plainly as it can be run, its input from `input` (or the null device), and
// waits for it.
void run_bare(std::vector<std::string> argv, const std::string& input = "/dev/null") {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) give_up(fmt::format("cannot start {}: {}", argv[0], std::strerror(error)));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("a bare run failed");
}

struct Series {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms = {};
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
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
  std::vector<Series> series{
      {"Read through the files",
       [&] {
         auto stat = tools::await_io(files.stat(big));
         if (!stat) give_up("stat: " + stat.error().message());
         auto bytes = tools::await_io(files.read(big));
         if (!bytes || bytes->size() != megabyte.size()) give_up("read failed");
       }},
      {"Read, bare ssh",
       [&, stat = bare_argv(tools::remote_stat_script(big.string())),
        cat = bare_argv("cat -- " + velmo::shell_quote(big.string()))] {
         run_bare(stat);
         run_bare(cat);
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
  for (Series& s : series) s.run();

  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < series.size(); ++k) {
      Series& s = series[(k + static_cast<std::size_t>(i)) % series.size()];
      auto start = Clock::now();
      s.run();
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }

  fmt::print("{} runs each, sshd on 127.0.0.1:{}, shared connection\n", runs, sshd.port());
  for (const Series& s : series)
    fmt::print("{:<26} median {:8.2f} ms   p90 {:8.2f} ms\n", s.name, percentile(s.ms, 0.5), percentile(s.ms, 0.9));
  for (std::size_t ours = 0; ours < series.size(); ours += 2) {
    std::vector<double> differences;
    for (int i = 0; i < runs; ++i) differences.push_back(series[ours].ms[i] - series[ours + 1].ms[i]);
    fmt::print("{:<26} over the bare runs: {:+.2f} ms (medians), {:+.2f} ms (median of the rounds' differences)\n",
               series[ours].name, percentile(series[ours].ms, 0.5) - percentile(series[ours + 1].ms, 0.5),
               percentile(differences, 0.5));
  }
  return 0;
}

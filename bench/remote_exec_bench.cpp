// The cost of a remote run beyond the ssh client's own: remote_exec of "true" over a real sshd
// on 127.0.0.1 (tests/support/loopback_sshd.hpp), with a shared connection (the control folder)
// and without, each beside the bare client started with the same arguments (posix_spawn and
// waitpid, its output to the null device) in the same run, the four taken in turn so that a
// change of the machine's load falls on all of them alike. Prints the median and the 90th
// percentile of each in milliseconds, and remote_exec's cost over the bare client's: the
// difference of the medians and the median of each round's difference. Run by hand:
//   build/bench/remote_exec_bench [runs [--start-files]]   (default 30 runs)
#include "bare_runs.hpp"
#include "remote/remote_run.hpp"
#include "support/loopback_sshd.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "remote_exec_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_bare(std::vector<std::string> argv) {
  if (std::string failed = bench::run_bare(std::move(argv)); !failed.empty()) give_up(failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  if (runs < 1) give_up("runs must be at least 1");
  // The login shell's start files can take far longer than the client and vary from run to run:
  // the sessions skip them unless "--start-files" is given, so that the figures show the clients.
  const bool start_files = argc > 2 && std::string(argv[2]) == "--start-files";
  using velmo::testing::LoginStartFiles;
  auto started = velmo::testing::LoopbackSshd::start(start_files ? LoginStartFiles::read : LoginStartFiles::skipped);
  if (!started) give_up(started.error());
  auto& sshd = **started;
  const velmo::RemoteTarget target = sshd.target();

  velmo::Ssh plain{.ssh_program = velmo::testing::test_ssh_program().string()};
  velmo::Ssh shared = plain;
  shared.control_dir = velmo::prepare_control_dir(sshd.folder() / "data");
  if (!shared.control_dir) give_up("the temporary folder's path is too long for a control folder");
  sshd.end_masters_with_server(*shared.control_dir);

  auto exec = [&](const velmo::Ssh& ssh) {
    return [&] {
      auto run = velmo::remote_exec(std::nullopt, 60s, ssh, target, "true");
      if (!run) give_up(run.error());
      if (run->code != 0) give_up("true failed on the server: " + run->err);
    };
  };
  auto bare = [&](const velmo::Ssh& ssh) {
    return [argv = velmo::remote_async_command(ssh, target, "true").argv] { run_bare(argv); };
  };
  std::vector<bench::Series> series{
      {"remote_exec, shared connection", exec(shared)},
      {"bare ssh, shared connection", bare(shared)},
      {"remote_exec, new connection", exec(plain)},
      {"bare ssh, new connection", bare(plain)},
  };
  // The first runs add the host key and start the shared connection.
  for (bench::Series& s : series) s.run();

  bench::run_in_rotation(series, runs);

  fmt::print("{} runs each, sshd on 127.0.0.1:{}, login {}, the login shell's start files {}\n", runs, sshd.port(),
             sshd.user(), start_files ? "read" : "skipped");
  for (const bench::Series& s : series) {
    fmt::print("{:<34} median {:8.2f} ms   p90 {:8.2f} ms\n", s.name, bench::percentile(s.ms, 0.5),
               bench::percentile(s.ms, 0.9));
  }
  fmt::print("remote_exec over the bare client: shared {:+.2f} ms (medians), {:+.2f} ms (median of the rounds' "
             "differences); new connection {:+.2f} ms, {:+.2f} ms\n",
             bench::percentile(series[0].ms, 0.5) - bench::percentile(series[1].ms, 0.5),
             bench::median_of_round_differences(series[0], series[1]),
             bench::percentile(series[2].ms, 0.5) - bench::percentile(series[3].ms, 0.5),
             bench::median_of_round_differences(series[2], series[3]));
  return 0;
}

// How long a second launch takes to hand its arguments to the running instance.
//   lock     the single-instance lock in this process (addons/single_instance): from a later
//            claim's call to the running instance's receiver getting the launch, and to the
//            claim's return; alone, and with 30 silent peers connected before it.
//   program  (with --program, inside a GUI session: bench/second-launch.sh) the program on the
//            GTK back end as the GUI tests run it (tests/desktop_gtk/velmo_gtk_e2e_app): from
//            starting a second launch with a deep link to the running instance's page reporting
//            the link's route, and to the second launch's end.
// Prints the median, 99th percentile and largest time of each, in milliseconds. Run by hand:
//   build/bench/second_launch_bench [runs]              (default 200)
//   bench/second-launch.sh [BUILD_FOLDER]               (the program too; RUNS, default 20)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "addons/single_instance.hpp"
#include "desktop_gtk/app_process.hpp"
#include "runtime/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmo::Launch;
using velmo::SingleInstance;

void fail(const std::string& what) {
  std::fprintf(stderr, "second_launch_bench: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
  return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print(const std::string& name, const std::vector<double>& values) {
  fmt::print("{:<58} {:>5} {:>9.2f} {:>9.2f} {:>9.2f}\n", name, values.size(), percentile(values, 50),
             percentile(values, 99), *std::max_element(values.begin(), values.end()));
}

// The launches the running instance heard, with the time each reached its receiver.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> times;

  void add() {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
    cv.notify_all();
  }
  Clock::time_point wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return times.size() >= count; }))
      fail("a launch never reached the running instance");
    return times[count - 1];
  }
};

rt::UniqueFd silent_peer(const std::filesystem::path& socket_path) {
  rt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail(fmt::format("a silent peer cannot connect: {}", std::strerror(errno)));
  return fd;
}

void lock_hand_over(int runs, int silent_peers) {
  char name[] = "/tmp/second-launch-bench-XXXXXX";
  if (!::mkdtemp(name)) fail("cannot make a temporary folder");
  const std::filesystem::path folder = name;
  Heard heard;
  auto first = SingleInstance::claim(folder, "bench", {{"/bin/app"}, "/"}, [&](Launch) { heard.add(); });
  if (!first || !*first) fail("the first claim did not listen");

  std::vector<double> received, returned;
  for (int i = 0; i < runs; ++i) {
    std::vector<rt::UniqueFd> silent;
    for (int p = 0; p < silent_peers; ++p) silent.push_back(silent_peer(folder / "bench.sock"));
    const auto began = Clock::now();
    auto later = SingleInstance::claim(folder, "bench", {{"/bin/app", fmt::format("velmo://open/chat/{}", i)}, "/"}, {});
    const auto claimed = Clock::now();
    if (!later || *later) fail(later ? "a later claim listened" : later.error());
    received.push_back(ms(heard.wait_for(std::size_t(i) + 1) - began));
    returned.push_back(ms(claimed - began));
  }
  (*first)->stop();
  std::filesystem::remove_all(folder);
  const std::string with = silent_peers ? fmt::format(", {} silent peers", silent_peers) : "";
  print(fmt::format("lock: the running instance has the launch{}", with), received);
  print(fmt::format("lock: the later claim has returned{}", with), returned);
}

void program_hand_over(int runs) {
  using velmo::testing::AppProcess;
  auto first = AppProcess::start({});
  if (!first) fail("the program did not start");
  if (!first->wait_for_report("rendered", std::chrono::seconds(60))) fail("the program's page never rendered");

  std::vector<double> reported, ended;
  for (int i = 0; i < runs; ++i) {
    const std::string path = fmt::format("/chat/bench{}", i);
    const auto began = Clock::now();
    // The running instance's lines are read on a thread of their own while the second launch runs.
    auto seen = std::async(std::launch::async, [&]() -> std::optional<Clock::time_point> {
      auto line = first->wait_for(
          [&](const nlohmann::json& line) {
            return line.value("report", "") == "ui-command" && line["value"].value("path", "") == path;
          },
          std::chrono::seconds(60));
      if (!line) return std::nullopt;
      return Clock::now();
    });
    auto second = AppProcess::start({"velmo://open" + path});
    if (!second) fail("the second launch did not start");
    auto end = second->child().wait({}, std::chrono::seconds(60));
    const auto second_ended = Clock::now();
    if (!end.success()) fail("the second launch did not end well");
    auto at = seen.get();
    if (!at) fail("the running instance's page never reported the link");
    reported.push_back(ms(*at - began));
    ended.push_back(ms(second_ended - began));
  }
  print("program: the running instance's page has the link's route", reported);
  print("program: the second launch has ended", ended);
}

} // namespace

int main(int argc, char** argv) {
  bool program = argc > 1 && std::string_view(argv[1]) == "--program";
  const char* count = argc > (program ? 2 : 1) ? argv[program ? 2 : 1] : nullptr;
  const int runs = count ? std::max(1, std::atoi(count)) : (program ? 20 : 200);
  fmt::print("{:<58} {:>5} {:>9} {:>9} {:>9}\n", "second launch (ms from its start)", "runs", "median", "p99", "max");
  lock_hand_over(program ? 200 : runs, 0);
  lock_hand_over(program ? 50 : std::max(1, runs / 4), 30);
  if (program) program_hand_over(runs);
  return 0;
}

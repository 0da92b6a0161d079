// How soon a stop wakes each wait of the runtime: for every kind of wait, a thread blocks in it
// (seen sleeping in the kernel through /proc), the stop is requested, and the time until the wait
// returns is taken (tests/runtime/blocked.hpp, which the tests use to stop a blocked wait). The
// waits: a sleep, a condition wait, a descriptor, the primitives, a task's join, a child's exit,
// a whole run of a child, an HTTP transfer waiting for its head and one stalled in its body (a
// raw peer on loopback), and a walk of 20 000 files (from the stop to the walk's return). Prints
// the median, 99th percentile and largest time of each, in microseconds. Run by hand:
//   build/bench/stop_wake_bench [runs]   (default 200; a tenth of that for children and walks)
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/client.hpp"
#include "runtime/cancellable_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/process.hpp"
#include "runtime/task.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"
#include "runtime/watch.hpp"
#include "tests/runtime/blocked.hpp"
#include "tests/support/raw_http.hpp"
#include "walk/walker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rt::testing::stop_wake_time;

constexpr auto kLong = 600s; // every wait's own limit: only the stop ends it

void fail(const std::string& what) {
  std::fprintf(stderr, "stop_wake_bench: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
  return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

// Runs `once` (one measured stop, or nothing when the waiter was never seen blocked) `runs` times
// and prints the figures.
void measure(const char* name, int runs, const std::function<std::optional<Clock::duration>()>& once) {
  std::vector<double> micros;
  int unseen = 0;
  for (int i = 0; i < runs; ++i) {
    auto took = once();
    if (!took) {
      ++unseen;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(*took).count());
  }
  if (micros.empty()) fail(fmt::format("{}: the waiter was never seen blocked", name));
  fmt::print("{:<34} {:>5} {:>10.0f} {:>10.0f} {:>10.0f}{}\n", name, micros.size(), percentile(micros, 50),
             percentile(micros, 99), *std::max_element(micros.begin(), micros.end()),
             unseen ? fmt::format("  ({} runs not blocked)", unseen) : "");
}

// A peer on loopback that takes each request and then either says nothing or sends a streamed
// answer's head and first piece, holding the connection until the client closes it.
class HoldingPeer {
 public:
  enum class Mode { silent, first_piece };

  HoldingPeer() {
    m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.get(), 16) != 0 ||
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("cannot listen on loopback");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::string url(Mode mode) const {
    return fmt::format("http://127.0.0.1:{}/{}", m_port, mode == Mode::silent ? "silent" : "piece");
  }

 private:
  // Each connection on a thread of its own, so that one the client keeps holds up no other.
  void serve(std::stop_token stop) {
    std::vector<std::jthread> connections;
    while (rt::wait_fd(m_listener.get(), POLLIN, stop) == rt::WaitResult::ready) {
      rt::UniqueFd peer(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer) connections.emplace_back([peer = std::move(peer)](std::stop_token stop) { hold(peer.get(), stop); });
    }
  }

  static void hold(int fd, std::stop_token stop) {
    const std::string request = velmo::testing::read_http_request(fd);
    if (request.find(" /piece ") != std::string::npos) {
      const std::string_view head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
      (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    char byte;
    while (rt::wait_fd(fd, POLLIN, stop) == rt::WaitResult::ready && ::recv(fd, &byte, 1, 0) > 0) {
    }
  }

  rt::UniqueFd m_listener;
  int m_port = 0;
  std::jthread m_thread;
};

// A tree of 200 folders of 100 files under a temporary folder, removed at the end.
class WalkTree {
 public:
  WalkTree() {
    char name[] = "/tmp/stop-wake-bench-XXXXXX";
    if (!::mkdtemp(name)) fail("cannot make a temporary folder");
    m_root = name;
    for (int folder = 0; folder < 200; ++folder) {
      auto dir = m_root / ("d" + std::to_string(folder / 20)) / ("e" + std::to_string(folder));
      std::filesystem::create_directories(dir);
      for (int file = 0; file < 100; ++file) std::ofstream(dir / ("f" + std::to_string(file) + ".c"));
    }
  }
  ~WalkTree() {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  const std::filesystem::path& root() const { return m_root; }

 private:
  std::filesystem::path m_root;
};

// From a stop by the token, once the walk has visited 2000 entries, to the walk's return.
std::optional<Clock::duration> walk_stop(const std::filesystem::path& root) {
  std::stop_source stop;
  std::atomic<int> seen{0};
  Clock::time_point stopped;
  velmo::walk::walk(root, {}, stop.get_token(), [&] {
    return [&](const velmo::walk::WalkEntry&) {
      if (++seen == 2000) {
        stopped = Clock::now();
        stop.request_stop();
      }
      return velmo::walk::WalkStep::go_on;
    };
  });
  auto returned = Clock::now();
  if (seen < 2000) return std::nullopt;
  return returned - stopped;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int heavy_runs = std::max(1, runs / 10);
  fmt::print("{:<34} {:>5} {:>10} {:>10} {:>10}\n", "stop wakes (µs after the request)", "runs", "median", "p99", "max");

  measure("sleep_for", runs, [] { return stop_wake_time([](std::stop_token t) { rt::sleep_for(kLong, t); }); });
  measure("wait_on (condition)", runs, [] {
    std::mutex mutex;
    std::condition_variable_any cv;
    return stop_wake_time([&](std::stop_token t) {
      std::unique_lock lock(mutex);
      rt::wait_on(cv, lock, t, kLong, [] { return false; });
    });
  });
  measure("wait_fd (pipe)", runs, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
    rt::UniqueFd read_end(ends[0]), write_end(ends[1]);
    return stop_wake_time([&](std::stop_token t) { rt::wait_fd(read_end.get(), POLLIN, t, kLong); });
  });
  measure("OneShot", runs, [] {
    auto [tx, rx] = rt::oneshot<int>();
    return stop_wake_time([&](std::stop_token t) { (void)rx.wait(t, kLong); });
  });
  measure("Watch", runs, [] {
    rt::Watch<int> watch(0);
    return stop_wake_time([&](std::stop_token t) { (void)watch.wait_changed(watch.version(), t, kLong); });
  });
  measure("Channel", runs, [] {
    rt::Channel<int> channel;
    return stop_wake_time([&](std::stop_token t) { (void)channel.recv(t, kLong); });
  });
  measure("Notify", runs, [] {
    rt::Notify notify;
    return stop_wake_time([&](std::stop_token t) { (void)notify.wait(t, kLong); });
  });
  measure("CancellableMutex", runs, [] {
    rt::CancellableMutex mutex;
    auto held = mutex.lock({});
    return stop_wake_time([&](std::stop_token t) { (void)mutex.lock(t, kLong); });
  });
  measure("OnceCell (maker at work)", runs, [] {
    rt::OnceCell<int> cell;
    std::latch making(1), release(1);
    std::thread maker([&] {
      cell.get_or_init([&] {
        making.count_down();
        release.wait();
        return 1;
      });
    });
    making.wait();
    auto took = stop_wake_time([&](std::stop_token t) { (void)cell.get_or_init([] { return 2; }, t, kLong); });
    release.count_down();
    maker.join();
    return took;
  });
  measure("task join", runs, [] {
    rt::Notify release;
    auto task = rt::spawn("stop-wake-bench", [&release] { (void)release.wait({}, kLong); });
    auto took = stop_wake_time([&](std::stop_token t) { (void)task.join(t, kLong); });
    release.notify_one();
    (void)task.join();
    return took;
  });
  {
    auto child = rt::spawn_process({.argv = {"sleep", "1000"}});
    if (!child) fail(child.error());
    measure("child's exit (pidfd)", runs,
            [&] { return stop_wake_time([&](std::stop_token t) { (void)child->wait(t, kLong); }); });
  }
  measure("run_collect (child killed)", heavy_runs, [] {
    return stop_wake_time([](std::stop_token t) {
      (void)rt::run_collect({.argv = {"sleep", "1000"}}, t, {.time_limit = kLong});
    });
  });

  HoldingPeer peer;
  velmo::http::ClientSettings settings = velmo::http::default_client_settings("bench");
  settings.proxy = velmo::http::ProxyMode::None; // a proxy of the machine must not catch 127.0.0.1
  auto client = velmo::http::Client::create(settings);
  if (!client) fail("no HTTP client");
  measure("HTTP, waiting for the head", runs, [&] {
    return stop_wake_time([&](std::stop_token t) {
      (void)client->open({.url = peer.url(HoldingPeer::Mode::silent), .wait_timeout = kLong, .head_timeout = kLong}, t);
    });
  });
  measure("HTTP, stalled in the body", runs, [&]() -> std::optional<Clock::duration> {
    std::stop_source stop;
    auto response = client->open({.url = peer.url(HoldingPeer::Mode::first_piece), .wait_timeout = kLong},
                                 stop.get_token());
    if (!response || !response->next_chunk()) fail("the peer's first piece did not come");
    return stop_wake_time([&](std::stop_token) { (void)response->next_chunk(); }, stop);
  });

  WalkTree tree;
  measure("walk of 20 000 files", heavy_runs, [&] { return walk_stop(tree.root()); });
  return 0;
}

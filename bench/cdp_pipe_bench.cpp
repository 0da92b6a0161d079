// A 50 MB DevTools reply (a page picture in Base64) through the browser's pipe reader, beside a
// bare loop of 64 KiB reads over the same kind of pipe fed by the same writer: what the framing,
// the reading in place and the hand-over to the waiting request add to the bytes' way through
// the pipe. Run by hand: build/bench/cdp_pipe_bench
#include <benchmark/benchmark.h>

#include "agent/browser/cdp_pipe.hpp"
#include "runtime/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPictureBytes = 50 * 1024 * 1024;

const std::string& reply_message() {
  static const std::string message = [] {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data(kPictureBytes, 'A');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = alphabet[i % 64];
    return R"({"id":1,"result":{"data":")" + data + "\"}}" + '\0';
  }();
  return message;
}

void stop_bench(const char* why) {
  std::fprintf(stderr, "cdp_pipe_bench: %s\n", why);
  std::exit(1);
}

// The pipe and a thread writing the message into it, then closing its end.
struct FedPipe {
  FedPipe() {
    auto ends = velmo::make_cdp_pipe();
    if (!ends) stop_bench("no pipe");
    read_end = std::move(ends->first);
    writer = std::thread([fd = std::move(ends->second)] {
      std::string_view rest = reply_message();
      while (!rest.empty()) {
        ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written <= 0) stop_bench("the writer failed");
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    });
  }
  ~FedPipe() { writer.join(); }

  rt::UniqueFd read_end;
  std::thread writer;
};

void bare_read_loop(benchmark::State& state) {
  static char buffer[64 * 1024];
  for (auto _ : state) {
    FedPipe pipe;
    std::size_t total = 0;
    while (true) {
      ssize_t got = ::read(pipe.read_end.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
    if (total != reply_message().size()) stop_bench("the bare loop lost bytes");
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_message().size()));
}
BENCHMARK(bare_read_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

void browser_pipe_reader_reply(benchmark::State& state) {
  for (auto _ : state) {
    FedPipe pipe;
    rt::set_non_blocking(pipe.read_end);
    auto pending = std::make_shared<velmo::CdpPending>();
    auto slot = velmo::cdp_register(*pending, 1);
    velmo::browser_pipe_reader(std::move(pipe.read_end), pending, std::nullopt, {});
    auto reply = slot->try_recv();
    if (!reply || !reply->has_value() || (**reply)["data"].get_ref<const std::string&>().size() != kPictureBytes) {
      stop_bench("the reply did not arrive whole");
    }
    state.PauseTiming();
    reply = decltype(reply)::none(rt::RecvStatus::closed);  // the caller's copy goes outside the timing
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_message().size()));
}
BENCHMARK(browser_pipe_reader_reply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

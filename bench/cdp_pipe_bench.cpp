// A 50 MB DevTools reply (a page picture in Base64) through the browser's pipe reader, beside a
// bare loop of 64 KiB reads over the same kind of pipe fed by the same writer: what the framing,
// the reading in place and the hand-over to the waiting request add to the bytes' way through
// the pipe. Each benchmark keeps one pipe (and the reader one reader task) for its whole run, as
// a browser session does; each iteration is one message. Run by hand: build/bench/cdp_pipe_bench
#include <benchmark/benchmark.h>

#include "agent/browser/cdp_pipe.hpp"
#include "runtime/process.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

constexpr std::size_t kPictureBytes = 50 * 1024 * 1024;

void stop_bench(const char* why) {
  std::fprintf(stderr, "cdp_pipe_bench: %s\n", why);
  std::exit(1);
}

const std::string& picture_text() {
  static const std::string data = [] {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(kPictureBytes, 'A');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = alphabet[i % 64];
    return text;
  }();
  return data;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) stop_bench("the writer failed");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One pipe for the run; each send() writes the reply of one id on a thread of its own.
class FedPipe {
 public:
  FedPipe() {
    auto ends = velmo::make_cdp_pipe();
    if (!ends) stop_bench("no pipe");
    m_read_end = std::move(ends->first);
    m_write_end = std::move(ends->second);
  }

  // The bytes of the message.
  std::size_t send(std::uint64_t id) {
    m_head = R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")";
    m_writer = std::thread([this] {
      write_all(m_write_end.get(), m_head);
      write_all(m_write_end.get(), picture_text());
      write_all(m_write_end.get(), std::string_view("\"}}\0", 4));
    });
    return m_head.size() + picture_text().size() + 4;
  }
  void sent() { m_writer.join(); }
  void close_writing() { m_write_end.reset(); }

  rt::UniqueFd& read_end() { return m_read_end; }

 private:
  rt::UniqueFd m_read_end, m_write_end;
  std::string m_head;
  std::thread m_writer;
};

void bare_read_loop(benchmark::State& state) {
  static char buffer[64 * 1024];
  FedPipe pipe;
  std::uint64_t id = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t size = pipe.send(++id);
    std::size_t total = 0;
    while (total < size) {
      ssize_t got = ::read(pipe.read_end().get(), buffer, sizeof buffer);
      if (got <= 0) stop_bench("the bare loop's pipe ended");
      total += static_cast<std::size_t>(got);
    }
    benchmark::DoNotOptimize(buffer);
    pipe.sent();
    bytes += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(bare_read_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

void browser_pipe_reader_reply(benchmark::State& state) {
  FedPipe pipe;
  rt::set_non_blocking(pipe.read_end());
  auto pending = std::make_shared<velmo::CdpPending>();
  std::thread reader([&] { velmo::browser_pipe_reader(std::move(pipe.read_end()), pending, std::nullopt, {}); });
  std::uint64_t id = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto slot = velmo::cdp_register(*pending, ++id);
    bytes += pipe.send(id);
    auto reply = slot->wait({});
    if (!reply || !reply->has_value() || (**reply)["data"].get_ref<const std::string&>().size() != kPictureBytes) {
      stop_bench("the reply did not arrive whole");
    }
    pipe.sent();
    state.PauseTiming();
    reply = decltype(reply)::none(rt::RecvStatus::closed);  // the caller's copy goes outside the timing
    state.ResumeTiming();
  }
  pipe.close_writing();
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(browser_pipe_reader_reply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)picture_text();  // made once, before anything is timed
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The cost of one 1 MB channel message on its way to a page. Before, the message was built as a
// JSON object and written, and the GTK window read every outgoing message back on the main
// thread to tell answers from pushes. Now the producer's JSON text is wrapped once by
// concatenation, and the main thread only hands the text on.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "desktop/page_protocol.hpp"

namespace {

nlohmann::json big_message() {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; lines.dump().size() < (1 << 20); ++i) {
    lines.push_back({{"type", "output"}, {"id", i}, {"data", "строка вывода терминала номер " + std::to_string(i)}});
  }
  return lines;
}

// As the shell did it: the message as a JSON object, written; then, on the main thread, read
// again to find whether it answers a call.
void before_wrap_and_main_thread_read(benchmark::State& state) {
  const nlohmann::json message = big_message();
  for (auto _ : state) {
    std::string text = nlohmann::json{{"kind", "channel"}, {"channel", "c1"}, {"message", message}}.dump();
    auto read = nlohmann::json::parse(text, nullptr, false);  // the main thread's part
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(before_wrap_and_main_thread_read)->Unit(benchmark::kMillisecond);

void before_main_thread_read_only(benchmark::State& state) {
  const std::string text = nlohmann::json{{"kind", "channel"}, {"channel", "c1"}, {"message", big_message()}}.dump();
  for (auto _ : state) {
    auto read = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(before_main_thread_read_only)->Unit(benchmark::kMillisecond);

// Now: the producer writes its message once (send), the shell wraps the text (send_text), and
// the main thread moves the string into the page call.
void now_write_and_wrap(benchmark::State& state) {
  const nlohmann::json message = big_message();
  for (auto _ : state) {
    std::string text = desktop::protocol::channel_message("c1", desktop::protocol::json_text(message));
    std::string handed_over = std::move(text);  // the main thread's part
    benchmark::DoNotOptimize(handed_over);
  }
}
BENCHMARK(now_write_and_wrap)->Unit(benchmark::kMillisecond);

void now_wrap_ready_text(benchmark::State& state) {
  const std::string message = big_message().dump();
  for (auto _ : state) {
    std::string text = desktop::protocol::channel_message("c1", message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(now_wrap_ready_text)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

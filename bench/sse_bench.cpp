// Throughput of the event-stream reader: ordinary streams cut into chunks of various sizes, and
// one huge event arriving a byte at a time (which must take time linear in its length).
#include <benchmark/benchmark.h>

#include <string>

#include "sse/sse.hpp"

namespace {

// Appends whole events until the size reaches min_bytes, so the stream ends on an event boundary
// and overshoots by less than one event.
std::string ordinary_stream(std::size_t min_bytes) {
  // The first line ends in LF and the data line in CRLF, so both endings are parsed. The two-byte
  // UTF-8 characters get split between chunks when the chunk size is 1.
  const std::string event =
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello, "
      "world! \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"}}\r\n\r\n";
  std::string body;
  body.reserve(min_bytes + event.size());
  while (body.size() < min_bytes) body += event;
  return body;
}

void feed_ordinary_stream(benchmark::State& state) {
  const std::string body = ordinary_stream(4 << 20);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  // Summed over all iterations, because the rate counter below divides the total by the elapsed
  // time.
  std::size_t events = 0;
  for (auto _ : state) {
    velmo::SseReader reader;
    // The chunk size must be above zero or the loop never ends; substr shortens the last piece
    // when the body is not a multiple of it.
    for (std::size_t at = 0; at < body.size(); at += chunk)
      events += velmo::sse_feed(reader, std::string_view(body).substr(at, chunk)).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(feed_ordinary_stream)->Arg(1)->Arg(7)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

// The same stream read through the visitor, which sees each event as views and copies nothing.
void visit_ordinary_stream(benchmark::State& state) {
  const std::string body = ordinary_stream(4 << 20);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0, data_bytes = 0;
  // Adding up the data sizes gives DoNotOptimize a result that depends on each event's view.
  auto count = [&](std::string_view data, std::optional<std::string_view>) {
    ++events;
    data_bytes += data.size();
  };
  for (auto _ : state) {
    velmo::SseReader reader;
    for (std::size_t at = 0; at < body.size(); at += chunk)
      velmo::sse_feed(reader, std::string_view(body).substr(at, chunk), count);
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(visit_ordinary_stream)->Arg(1)->Arg(7)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

void feed_single_event_bytewise(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string body = "data: " + std::string(size, 'x') + "\n\n";
  for (auto _ : state) {
    velmo::SseReader reader;
    // Reset in each iteration, since the body holds exactly one event, completed by its final
    // blank line.
    std::size_t events = 0;
    for (const char& c : body) events += velmo::sse_feed(reader, std::string_view(&c, 1)).size();
    if (events != 1) state.SkipWithError("the event did not come out");
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// With linear cost the 4 MiB run takes about four times as long as the 1 MiB run and the bytes per
// second stay level; quadratic cost would take about sixteen times as long and quarter the
// throughput.
BENCHMARK(feed_single_event_bytewise)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

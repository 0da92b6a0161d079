// The cost of reading outside JSON within bounds: the library's own parser against the bounded
// reader (SAX events counted, the value built by hand), on a 1 MB message of many small objects
// and on a page call of the usual size.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/read_json.hpp"

namespace {

std::string big_text() {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; lines.dump().size() < (1 << 20); ++i) {
    lines.push_back({{"type", "output"}, {"id", i}, {"data", "строка вывода терминала номер " + std::to_string(i)}});
  }
  return nlohmann::json{{"id", 7}, {"cmd", "probe"}, {"payload", {{"lines", lines}}}}.dump();
}

const std::string kCall = R"({"id":42,"cmd":"settings_set","payload":{"patch":{"zoom":1.2,"keybindings":{"find":"Alt+F"}}}})";

void library_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
}

void bounded_read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto read = velmo::read_json(text, {.max_bytes = text.size(), .deep_member = velmo::DeepMember::drop});
    benchmark::DoNotOptimize(read);
  }
}

BENCHMARK_CAPTURE(library_parse, big, big_text())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bounded_read, big, big_text())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(library_parse, call, kCall);
BENCHMARK_CAPTURE(bounded_read, call, kCall);

}  // namespace

BENCHMARK_MAIN();

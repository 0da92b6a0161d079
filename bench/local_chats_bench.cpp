// The chat store at the size of a long-used installation: listing 10,000 chats with a warm
// index, searching them for a text that no chat holds (every file read) and for one that a few
// hold, one save into that store (which rewrites the whole index), opening a 50 MB chat, and the
// usage statistics, which read every chat file under the store lock.
#include <benchmark/benchmark.h>

#include "bench/chat_store_fixture.hpp"
#include "localchats/usage.hpp"

namespace {

using namespace velmo;
using velmo::testing::TempDir;

constexpr std::size_t kChats = 10'000;

void list_warm(benchmark::State& state) {
  TempDir dir;
  auto chats = velmo::bench::make_bench_chat_store(dir.path(), kChats);
  for (auto _ : state) {
    auto list = list_local_chats(*chats);
    if (!list || list->size() != kChats) state.SkipWithError("the list is not whole");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(list_warm)->Unit(benchmark::kMillisecond);

void search_nowhere(benchmark::State& state) {
  TempDir dir;
  auto chats = velmo::bench::make_bench_chat_store(dir.path(), kChats);
  for (auto _ : state) {
    auto found = list_local_chats(*chats, std::string("НИГДЕ не встречается"));
    if (!found || !found->empty()) state.SkipWithError("the search found what no chat holds");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(search_nowhere)->Unit(benchmark::kMillisecond);

// The titles "Беседа номер 99", "… 990" to "… 999" and "… 9900" to "… 9999": 111 chats.
void search_titles(benchmark::State& state) {
  TempDir dir;
  auto chats = velmo::bench::make_bench_chat_store(dir.path(), kChats);
  for (auto _ : state) {
    auto found = list_local_chats(*chats, std::string("беседа НОМЕР 99"));
    if (!found || found->size() != 111) state.SkipWithError("the search did not find the 111 chats");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(search_titles)->Unit(benchmark::kMillisecond);

void save_one(benchmark::State& state) {
  TempDir dir;
  auto chats = velmo::bench::make_bench_chat_store(dir.path(), kChats);
  LocalChat chat = velmo::bench::bench_chat(kChats / 2, 6);
  for (auto _ : state) {
    chat.meta.updatedAt += 1;
    if (!save_local_chat(*chats, chat)) state.SkipWithError("the save failed");
  }
}
BENCHMARK(save_one)->Unit(benchmark::kMillisecond);

void open_50mb(benchmark::State& state) {
  TempDir dir;
  auto chats = init_local_chats(dir.path());
  // About 50 MB: 2,500 messages of 20 KB each.
  LocalChat chat = velmo::bench::bench_chat(1, 0);
  for (std::size_t i = 0; i < 2'500; ++i) {
    LocalMessage message;
    message.id = "m" + std::to_string(i);
    message.role = i % 2 == 0 ? "user" : "assistant";
    message.content = std::string(20'000, 'x');
    message.status = "done";
    chat.messages.push_back(std::move(message));
  }
  if (!write_chat_file(chats->chats_dir, chat)) state.SkipWithError("the chat was not written");
  for (auto _ : state) {
    auto read = get_local_chat(*chats, chat.meta.id);
    if (!read) state.SkipWithError("the chat was not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file_stamp(chat_file_path(chats->chats_dir, chat.meta.id)).size));
}
BENCHMARK(open_50mb)->Unit(benchmark::kMillisecond);

// The fixture's replies are dated 2023-11-14 onwards; a year's window from then counts them all.
void usage_10k(benchmark::State& state) {
  TempDir dir;
  auto chats = velmo::bench::make_bench_chat_store(dir.path(), kChats);
  constexpr std::int64_t kAfterTheFixture = 1'700'000'000 + 200 * 86'400;
  for (auto _ : state) {
    auto report = local_usage_stats(*chats, 365, kAfterTheFixture);
    if (!report || report->total.answers != kChats * 3) state.SkipWithError("not every reply was counted");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(usage_10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A long reply taken into the run's LiveReply piece by piece, as a turn's sink does: reasoning
// beside the same amount of text, so that the two paths can be compared in one run. Each event
// goes through the whole sink (the think splitter, the reply's lock, the step's record and the
// event's JSON text for the interface).
//
// Arguments: kind (0 text, 1 reasoning), the reply's size in KiB, the piece's size in bytes.
#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/reply_accumulation.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace velmo;

// A host that makes each event's text as the interface's host does, and keeps nothing.
class TextOnlyHost final : public TurnHost {
 public:
  std::size_t bytes = 0;

  void emit(const AgentEvent& event) override { bytes += agent_event_text(event).size(); }
  void save_message(const LiveReply&, const std::string&, const std::optional<std::string>&) override {}
  using TurnHost::ask;
  Reply ask(const std::string&, const nlohmann::json&, std::stop_token, const std::function<void()>&) override {
    return {};
  }
  bool resolve_request(const std::string&, Reply) override { return false; }
  void allow_always(const std::string&) override {}
  void set_todos(const nlohmann::json&) override {}
  void login_expired() override {}
  std::vector<std::string> take_steering() override { return {}; }
  bool has_steering() override { return false; }
};

StreamEvent piece_event(bool reasoning, std::string text) {
  if (reasoning) return ev::Reasoning{std::move(text)};
  return ev::Delta{std::move(text)};
}

void BM_ReplyPieces(benchmark::State& state) {
  const bool reasoning = state.range(0) == 1;
  const auto total = static_cast<std::size_t>(state.range(1)) * 1024;
  const auto piece_size = static_cast<std::size_t>(state.range(2));
  const std::string piece(piece_size, 'a');
  TurnContext context;
  context.chat_id = "c";
  context.msg_id = "m";
  for (auto _ : state) {
    TurnStep step;
    Guarded<LiveReply> live;
    TextOnlyHost host;
    StepSink sink = step_sink(context, step, live, host);
    for (std::size_t fed = 0; fed < total; fed += piece_size) {
      if (!accumulate_stream_event(sink, piece_event(reasoning, piece))) state.SkipWithError("the sink stopped");
    }
    benchmark::DoNotOptimize(live.lock()->blocks.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ReplyPieces)
    ->ArgNames({"reasoning", "kib", "piece"})
    ->Args({0, 100, 8})
    ->Args({1, 100, 8})
    ->Args({0, 800, 8})
    ->Args({1, 800, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

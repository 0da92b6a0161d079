// Throughput of the whole path of a streamed model reply: the event-stream reader, the reply
// parser, the think-tag splitter, the event JSON text and a channel that keeps nothing; and the
// same path cut after each stage. A long reply of each format (text with Cyrillic, reasoning,
// tool-call pieces) is fed in chunks of 64 KiB, 7 bytes and 1 byte.
//
// Arguments: format (0 Anthropic, 1 OpenAI-compatible), size in MiB, chunk size in bytes, stage
// (0 reader, 1 + parser, 2 + splitter, 3 + event JSON, 4 + channel).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "desktop/invoke.hpp"
#include "desktop/page_protocol.hpp"
#include "llm/reply_stream.hpp"
#include "llm/stream_event.hpp"
#include "sse/sse.hpp"

namespace {

using velmo::ProviderFormat;

// Each piece is pasted as it is between the quotes of a JSON string, so it has to be escaped for
// JSON already: `\\n` here puts a backslash and an n into the body, and the parser makes the line
// break. The braces in the code sample need no doubling, since fmt does not scan its arguments for
// fields.
constexpr std::string_view text_pieces[] = {
    "Привет! ", "Вот ответ на ваш вопрос: ", "функция `parse` читает ", "данные построчно, ", "and returns ",
    "the events in order. ", "Далее — пример:\\n", "```cpp\\nint main() {}\\n```\\n", "Готово.",
};
constexpr std::string_view reasoning_pieces[] = {"Пользователь спрашивает ", "о разборе потока; ",
                                                 "нужно объяснить ", "порядок событий."};
// Escaped twice, as these are pieces of JSON text carried inside a JSON string. Decoded and
// joined, the four give {"path": "/tmp/файл.txt"}, with the key cut in two, so no piece is valid
// JSON alone.
constexpr std::string_view argument_pieces[] = {"{\\\"pa", "th\\\": \\\"/tmp/", "файл.txt\\\"", "}"};

// The size is checked only before a round, so the body exceeds min_bytes by up to one round plus
// the closing events. A round takes three block indexes: thinking 0, text 1 and tool call 2, then
// 3, 4 and 5 in the next one.
std::string anthropic_reply(std::size_t min_bytes) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n";
  std::size_t index = 0;
  auto event = [&](std::string_view type, const std::string& data) {
    body += fmt::format("event: {}\ndata: {}\n\n", type, data);
  };
  while (body.size() < min_bytes) {
    event("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"thinking","thinking":"","signature":""}}}})", index));
    for (int i = 0; i < 8; ++i)
      event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"thinking_delta","thinking":"{}"}}}})", index, reasoning_pieces[i % 4]));
    event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"signature_delta","signature":"EqQBCkgIARABGAIiQL"}}}})", index));
    // The stop event still carries the index of the block it closes; the increment takes effect
    // for the block that starts next.
    event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index++));
    event("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})", index));
    // 80 deltas over 9 pieces are 8 full turns and 8 pieces more, so each text block ends after
    // the closing code fence, without the last piece.
    for (int i = 0; i < 80; ++i)
      event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":"{}"}}}})", index, text_pieces[i % 9]));
    event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index++));
    event("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}","name":"read_file","input":{{}}}}}})", index, index));
    for (const auto piece : argument_pieces)
      event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})", index, piece));
    event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index++));
    event("ping", R"({"type": "ping"})");
  }
  // Written once after the loop: however many rounds there are, the body is one message with one
  // end.
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":900}})");
  event("message_stop", R"({"type":"message_stop"})");
  return body;
}

std::string openai_reply(std::size_t min_bytes) {
  std::string body;
  std::size_t call = 0;
  // Both arguments are pasted as raw JSON. That is why the default finish is a bare null, while
  // the last call brings the quotes of its string along.
  auto chunk = [&](const std::string& delta, std::string_view finish = "null") {
    body += fmt::format(
        "data: {{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m\","
        "\"choices\":[{{\"index\":0,\"delta\":{},\"finish_reason\":{}}}]}}\n\n",
        delta, finish);
  };
  while (body.size() < min_bytes) {
    for (int i = 0; i < 8; ++i) chunk(fmt::format(R"({{"reasoning_content":"{}"}})", reasoning_pieces[i % 4]));
    for (int i = 0; i < 80; ++i) chunk(fmt::format(R"({{"content":"{}"}})", text_pieces[i % 9]));
    // The first chunk of a call has its id and name with empty arguments; the chunks after it have
    // only the index, which is what ties their pieces to this call.
    chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"id":"call_{}","type":"function","function":{{"name":"read_file","arguments":""}}}}]}})", call, call));
    for (const auto piece : argument_pieces)
      chunk(fmt::format(R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}})", call, piece));
    ++call;
  }
  chunk("{}", "\"tool_calls\"");
  // Appended without fmt, so its braces stand single. The choices are empty here: the usage comes
  // after the chunk that gave the finish reason.
  body += "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":900}}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// Builds a body on first use and keeps it until the process ends, so the cases of one format and
// size share the same bytes. The second subscript tells apart just the two sizes that
// stream_path_args registers, 16 MiB in slot 0 and 64 MiB in slot 1; a further size needs a slot
// of its own.
const std::string& reply(int format, int mib) {
  static std::string bodies[2][2];
  std::string& body = bodies[format][mib == 64];
  if (body.empty()) body = format == 0 ? anthropic_reply(std::size_t(mib) << 20) : openai_reply(std::size_t(mib) << 20);
  return body;
}

// A channel whose page takes each message in its envelope and keeps nothing.
struct DroppingPage : desktop::PageChannelSink {
  std::size_t bytes = 0;
  // The envelope is really built, so its cost is part of the channel stage; only its length is
  // kept.
  bool send_text(const std::string& channel_id, std::string message_json) override {
    bytes += desktop::protocol::channel_message(channel_id, message_json).size();
    return true;
  }
  bool send_envelope(const std::string&, std::string envelope, std::size_t, std::size_t) override {
    bytes += envelope.size();
    return true;
  }
};

// The order is part of the benchmark's arguments: stream_path casts the number 0 to 4 to this
// type, and stream_path_args counts from the first value to the last.
enum Stage { reader_only, parsed, split, json_text, channel };

void stream_path(benchmark::State& state) {
  const int format = int(state.range(0));
  const std::string& body = reply(format, int(state.range(1)));
  const auto chunk = std::size_t(state.range(2));
  const auto stage = Stage(state.range(3));
  auto page = std::make_shared<DroppingPage>();
  const desktop::PageChannel out(page, "1");
  // What counts as an event depends on the stage: the reader's events, the parser's, or from the
  // splitter on those that it passes to deliver. Rates of different stages therefore need not
  // count the same things.
  std::size_t events = 0, sink_bytes = 0;
  for (auto _ : state) {
    // Reader, reply state and splitter carry state from chunk to chunk, so each iteration, which
    // is one whole reply, starts with new ones.
    velmo::SseReader reader;
    velmo::ReplyState reply_state(format == 0 ? ProviderFormat::anthropic : ProviderFormat::openai);
    velmo::ThinkSplitter splitter;
    std::string text;
    auto deliver = [&](velmo::StreamEvent&& e) {
      ++events;
      if (stage == split) return;
      if (stage == json_text) {
        text.clear();
        velmo::append_stream_event_json(text, e);
        sink_bytes += text.size();
        return;
      }
      if (!velmo::stream_event_json(out, e)) state.SkipWithError("channel closed");
    };
    auto parsed_event = [&](velmo::StreamEvent&& e) {
      if (stage == parsed) {
        ++events;
        return;
      }
      velmo::split_think_tags(splitter, std::move(e), deliver);
    };
    auto visit = [&](std::string_view data, std::optional<std::string_view> name) {
      if (stage == reader_only) {
        ++events;
        sink_bytes += data.size();
        return;
      }
      velmo::parse_stream_event(reply_state, data, name, parsed_event);
    };
    // substr shortens the last chunk by itself. Chunks of 7 bytes or 1 byte cut lines and two-byte
    // Cyrillic letters apart; at 1 byte each such letter arrives in two feeds.
    for (std::size_t at = 0; at < body.size(); at += chunk)
      velmo::sse_feed(reader, std::string_view(body).substr(at, chunk), visit);
    // The reader is finished before the reply: what it still holds may go through visit into
    // reply_state, which has to happen before finish_stream closes that state.
    velmo::sse_finish(reader, visit);
    // At the reader stage nothing was given to reply_state, so asking whether it finished would
    // fail every such run.
    if (stage != reader_only) {
      for (auto& e : velmo::finish_stream(reply_state)) parsed_event(std::move(e));
      if (!reply_state.finished()) state.SkipWithError("the reply did not finish");
    }
    benchmark::DoNotOptimize(sink_bytes);
  }
  benchmark::DoNotOptimize(page->bytes);
  // Counts the bytes of the body, not those produced, so the throughput of all stages has the same
  // base.
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
  state.counters["events"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}

// The order of the four values has to match the names above and state.range(0) to range(3). In all
// 2 × 2 × 3 × 5 = 60 cases.
void stream_path_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"format", "MiB", "chunk", "stage"});
  for (int format : {0, 1})
    for (int mib : {16, 64})
      for (int chunk : {64 << 10, 7, 1})
        for (int stage = reader_only; stage <= channel; ++stage) b->Args({format, mib, chunk, stage});
}
BENCHMARK(stream_path)->Apply(stream_path_args)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

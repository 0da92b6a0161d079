// The fast reader of common stream events against the general reader: for every stream, the
// events, their order and their JSON text must be the same whichever reads them.
#include "llm/reply_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "sse/sse.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

// The event JSON lines of a body fed in chunks of `chunk` bytes, then ended.
std::vector<std::string> read_body(ProviderFormat format, ReplyReading reading, std::string_view body,
                                   std::size_t chunk) {
  // The state carries what one event leaves open over to the next, so each call builds its own. A
  // state that has finished one body would yield nothing for a second.
  ReplyState state(format, reading);
  SseReader reader;
  std::vector<std::string> lines;
  // Events become text as they arrive, so two readings compare as plain vectors of strings: an
  // event that is missing, added or out of place makes them differ.
  auto keep = [&](StreamEvent&& e) { lines.push_back(stream_event_json_text(e)); };
  // An event may span several chunks and a chunk may hold several events, so one call of sse_feed
  // can lead to no call of this, or to many. The event name goes along because the parser may need
  // it when the data has no type.
  auto parse = [&](std::string_view data, std::optional<std::string_view> event) {
    parse_stream_event(state, data, event, keep);
  };
  // substr clamps the last chunk to the end of the body: 10 bytes in chunks of 7 give bytes 0 to
  // 6, then 7 to 9. A chunk of 0 is allowed only with an empty body, where the loop does not run;
  // otherwise `at` would stay at 0.
  for (std::size_t at = 0; at < body.size(); at += chunk) sse_feed(reader, body.substr(at, chunk), parse);
  // The order matters: sse_finish can still hand events to `parse`, so it must run before
  // finish_stream closes the reply. The other way round, those events would meet a finished state
  // and be lost.
  sse_finish(reader, parse);
  // The closing events take the same way through `keep`, so they are compared too; the move is
  // needed because `keep` takes an rvalue.
  for (auto& e : finish_stream(state)) keep(std::move(e));
  return lines;
}

// The folder is scanned instead of listing names, so a new .sse file is covered as soon as it is
// there. The scan order is unspecified, which does no harm since a transcript is compared only
// with itself.
TEST(FastReplyReader, AgreesWithTheGeneralReaderOnEveryTranscript) {
  const auto folder = velmo::testing::source_dir() / "tests/llm/replies";
  int transcripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The folder also holds the .events and .json files of the reply stream tests, which are not
    // streams.
    if (entry.path().extension() != ".sse") continue;
    ++transcripts;
    // Binary mode keeps the line ends as they are in the file on every platform; they are part of
    // what the event-stream reader has to handle.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    const std::string name = entry.path().filename().string();
    // The format hangs on the file name alone: whatever does not start with "anthropic" is read as
    // OpenAI.
    const auto format = name.starts_with("anthropic") ? ProviderFormat::anthropic : ProviderFormat::openai;
    // The general reading is the yardstick for both comparisons below. A mistake that both
    // readings share does not show here; the .events files in reply_stream_test.cpp are there for
    // that.
    const auto general = read_body(format, ReplyReading::general_only, body, body.size());
    EXPECT_EQ(read_body(format, ReplyReading::fast, body, body.size()), general) << name;
    // Chunks of one byte split multi-byte characters, escapes and line ends. The result is held
    // against the general reading of the whole body, so this checks the chunking together with the
    // fast reading.
    EXPECT_EQ(read_body(format, ReplyReading::fast, body, 1), general) << name << " fed one byte at a time";
  }
  // Without this a folder with no transcripts would pass, as the loop would compare nothing. A
  // folder that does not exist fails earlier, when directory_iterator throws.
  EXPECT_GT(transcripts, 0);
}

// Streams of odd shapes, each event's data on its own; the stream is ended after them, so what
// the events left open (blocks, tool calls, the stop reason) shows too.
TEST(FastReplyReader, AgreesWithTheGeneralReaderOnOddShapes) {
  const auto a = ProviderFormat::anthropic;
  const auto o = ProviderFormat::openai;
  // Closes most of the Anthropic cases: once a stop reason is known, finish_stream gives out what
  // is still open, so a difference in the kept state becomes a difference in the events.
  const std::string stop = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";
  // A case has no expected events, since only agreement counts. Its data strings form one stream
  // read with one state, so their order matters: a delta refers to a block started by an earlier
  // string, and in the last case content follows the "[DONE]" marker.
  struct Case {
    ProviderFormat format;
    std::vector<std::string> data;
  } cases[] = {
      // Escapes, and a lone surrogate that makes the event unreadable.
      {a, {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b\\c\n\t\u00e9\ud83d\ude00\u0001\/"}})",
           R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\ud800x"}})",
           "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"raw\x01\"}}", stop}},
      // Members in another order, with white space, and duplicates.
      {a, {R"( { "delta" : { "text" : "t" , "type" : "text_delta" } , "type" : "content_block_delta" } )",
           R"({"type":"content_block_delta","type":"ping","delta":{"type":"text_delta","text":"x"}})",
           R"({"type":"ping","type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"y","thinking":""}})",
           stop}},
      // Indexes: duplicates, negative, fractions, exponents, the largest and one past it.
      {a, {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t0","name":"n0","input":{}}})",
           R"({"type":"content_block_start","index":18446744073709551615,"content_block":{"type":"tool_use","id":"t1","name":"n1"}})",
           R"({"type":"content_block_delta","index":-1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
           R"({"type":"content_block_delta","index":1.0,"delta":{"type":"input_json_delta","partial_json":":1}"}})",
           R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"input_json_delta","partial_json":"[1]"}})",
           R"({"type":"content_block_delta","index":18446744073709551616,"delta":{"type":"input_json_delta","partial_json":"x"}})",
           R"({"type":"content_block_delta","index":-0,"index":1e0,"delta":{"type":"input_json_delta","partial_json":" "}})",
           R"({"type":"content_block_stop","index":3})", R"({"type":"content_block_stop","index":0.0})", stop}},
      // Block starts: inputs given whole, ids and names that are not strings, thinking with text
      // and odd signatures, text with text, kinds read only by the general reader.
      {a, {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":5,"name":"","input":{"a":[1,2.5e3]}}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s","name":"web","input":null}})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"u","name":"v","input":{"x":1},"input":{}}})",
           R"({"type":"content_block_start","index":3,"content_block":{"type":"thinking","thinking":"hm","signature":7}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"signature_delta","signature":"S1"}})",
           R"({"type":"content_block_delta","index":9,"delta":{"type":"signature_delta","signature":"lost"}})",
           R"({"type":"content_block_start","index":4,"content_block":{"type":"thinking","signature":"pre"}})",
           R"({"type":"content_block_start","index":5,"content_block":{"type":"text","text":"hello"}})",
           R"({"type":"content_block_start","index":6,"content_block":{"type":"redacted_thinking","data":"zz"}})",
           R"({"type":"content_block_start","index":7,"content_block":{"type":"image"}})",
           R"({"type":"content_block_start","index":8,"content_block":[]})",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"again","name":"n"}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"other_delta","text":"x"}})",
           R"({"type":"content_block_stop","index":3})", stop}},
      // The end without a stop reason leaves the open blocks unsaid.
      {a, {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})"}},
      // Tool calls: out of order, without index, not objects, with odd members.
      {o, {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"nb","arguments":"{"}},{"id":"a","function":{"name":"na"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"}"}},{"index":0,"function":{"arguments":null}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":7,"function":"f"},{"index":2,"function":{"name":"late","arguments":"[]"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[5,{"index":3,"function":{"name":"x"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":4,"function":{"name":"o","arguments":{"k":"v"}}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":-2,"function":{"name":"neg","arguments":"1"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"name":"p"}},{"index":-0,"function":{"arguments":"z"}},{"index":-0.0,"function":{"arguments":"w"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})",
           R"({"choices":[{"delta":{"content":"x","tool_calls":null},"finish_reason":"tool_calls"}]})",
           R"({"choices":[{"delta":{},"finish_reason":null,"finish_reason":"stop"}]})", "[DONE]"}},
      // Chunks the fast reader leaves alone, and end markers with blanks.
      {o, {R"({"choices":[{"delta":{"reasoning":"r","reasoning_content":""}}]})",
           R"({"choices":[{"delta":{"reasoning":"r2","reasoning_content":"rc"}}]})",
           R"({"choices":[{"delta":{"content":[{"type":"text","text":"arr"}]}}]})",
           R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
           R"({"choices":[{"delta":{"content":"u"},"usage":{"prompt_tokens":1}}]})",
           R"({"choices":[{"delta":{"content":7}}]})", R"({"choices":[1]})", R"({"choices":{}})",
           R"({"choices":[{"delta":{"content":"e"}}],"error":null,"error":{"message":"late"}})", " [DONE] "}},
      {o, {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})", "[DONE]",
           R"({"choices":[{"delta":{"content":"after"}}]})"}},
  };
  for (const auto& c : cases) {
    std::string body;
    // Each string becomes an event of its own: the blank line ends it, and none of the strings
    // holds a raw line feed that would split it. The event-stream format drops one space after the
    // colon, so " [DONE] " reaches the parser with its own blanks still around it.
    for (const auto& data : c.data) body += "data: " + data + "\n\n";
    const auto general = read_body(c.format, ReplyReading::general_only, body, body.size());
    // The whole body is printed on failure, because the event that differs may depend on those
    // before it.
    EXPECT_EQ(read_body(c.format, ReplyReading::fast, body, body.size()), general) << body;
  }
}

// Text and reasoning pieces of both formats near the compact forms in which they nearly always
// come, each handed straight to the reader (bytes that are not UTF-8 included, as no
// event-stream reader repairs them here).
TEST(FastReplyReader, AgreesWithTheGeneralReaderOnPiecesNearTheCompactForms) {
  // Stops right before the index value, so a row can spell the number as it likes. With "01" the
  // event reads "index":01, which is not JSON because of the leading zero.
  const std::string head = R"({"type":"content_block_delta","index":)";
  // Stops before the text value, quotes included, so a row can also leave the string unclosed or
  // add a second member after it.
  const std::string text = R"(,"delta":{"type":"text_delta","text":)";
  // Most rows bend the compact form in one place. The long indexes have 19 and 20 digits: both fit
  // 64 unsigned bits, but only the first fits a signed number. In the row ending in end\" the
  // backslash escapes the quote and the string never closes; in end\\" the backslash itself is
  // escaped and the quote does close it.
  const std::string data[] = {
      head + "0" + text + R"("a\"b\\c\/d\be\ff\ng\rh\ti")" + "}}",
      head + "7" + R"(,"delta":{"type":"thinking_delta","thinking":"Думаю\n"}})",
      head + "3" + text + R"("\u00e9\u0416x")" + "}}",
      head + "3" + text + R"("\ud83d\ude00")" + "}}",
      head + "3" + text + R"("\q")" + "}}",
      head + "3" + text + "\"tab\there\"}}",
      head + "3" + text + "\"bad \xff byte\"}}",
      head + "3" + text + "\"cut \xd0\"}}",
      head + "3" + text + R"("")" + "}}",
      head + "01" + text + R"("lead")" + "}}",
      head + "12345678901234567890" + text + R"("long")" + "}}",
      head + "1234567890123456789" + text + R"("max")" + "}}",
      head + "-1" + text + R"("neg")" + "}}",
      head + "1.5" + text + R"("frac")" + "}}",
      head + "1" + text + R"("blank")" + "}} ",
      head + "1" + text + R"("more")" + "},\"x\":1}",
      head + "1" + text + R"("open")" + "}",
      head + "1" + text + R"("twice","text":"second")" + "}}",
      head + "1" + text + R"("end\")" + "}}",
      head + "1" + text + R"("end\\")" + "}}",
      head + "1" + text + R"("x)",
  };
  // Ends after a comma, so a row can put more top-level members between this and `choice`, such as
  // a null usage or an error.
  const std::string chunk = R"({"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
  const std::string choice = R"("choices":[{"index":0,"delta":)";
  // Closes the choice, the array and the chunk. Rows that need another finish reason, a further
  // member or a second choice write their own ending instead.
  const std::string end = R"(,"finish_reason":null}]})";
  // The same rows stand with their expected events in ReadsPiecesNearTheCompactForms in
  // reply_stream_test.cpp. A row added here shows only that the readings agree, not that they are
  // right.
  const std::string openai_data[] = {
      chunk + choice + R"({"content":"a\"b\\c\/d\be\ff\ng\rh\ti"})" + end,
      chunk + choice + R"({"role":"assistant","content":"Привет","refusal":null})" + end,
      chunk + choice + R"({"reasoning_content":"r","content":"c"})" + end,
      chunk + choice + R"({"reasoning_content":"","reasoning":"r2","reasoning_content":null})" + end,
      chunk + choice + R"({"content":"a","content":null})" + end,
      chunk + choice + R"({"content":null,"content":"b"})" + end,
      chunk + choice + R"({})" + end,
      chunk + choice + R"({"content":"\u0416"})" + end,
      chunk + choice + R"({"content":"x","extra":5})" + end,
      chunk + choice + R"({"content":"x","tool_calls":null})" + end,
      chunk + choice + R"({"cont\u0065nt":"esc"})" + end,
      chunk + choice + R"({"content":"lp"},"logprobs":null)" + R"(,"finish_reason":null}]})",
      chunk + choice + R"({"content":"fin"},"finish_reason":"stop"}]})",
      chunk + choice + R"({"content":"two"},"finish_reason":null},{"index":1}]})",
      chunk + choice + R"({"content":"bad \xff"})" + end,
      chunk + choice + "{\"content\":\"ctl\x01\"}" + end,
      chunk + R"("usage":null,)" + choice + R"({"content":"u"})" + end,
      chunk + R"("error":null,)" + choice + R"({"content":"e"})" + end,
      chunk + R"("error":"boom",)" + choice + R"({"content":"e"})" + end,
      chunk + R"("choices":[],)" + choice + R"({"content":"dup"})" + end,
      R"({"created":01,)" + choice + R"({"content":"zero"})" + end,
      R"({"created":1.5,)" + choice + R"({"content":"frac"})" + end,
      R"({"created":-0,"x":true,"y":false,"z":null,)" + choice + R"({"content":"lits"})" + end,
      R"({"x":12345678901234567890,)" + choice + R"({"content":"big"})" + end,
      chunk + choice + R"({"content":"sp"})" + end + " ",
      chunk + choice + R"({"content":"cut"})",
  };
  for (const auto format : {ProviderFormat::anthropic, ProviderFormat::openai}) {
    // The two arrays differ in length and so in type; as spans both branches of the conditional
    // have one type. The spans own nothing and rely on the arrays above.
    for (const auto& d : format == ProviderFormat::anthropic ? std::span<const std::string>(data)
                                                             : std::span<const std::string>(openai_data)) {
      // Index 0 holds the general reading and index 1 the fast one. Both are new for each row, and
      // two empty lists count as agreement.
      std::vector<std::string> seen[2];
      for (const auto reading : {ReplyReading::general_only, ReplyReading::fast}) {
        // A new state for each reading and row, so a row that ends its reply with an error cannot
        // silence the next.
        ReplyState state(format, reading);
        // With no event name given, the type has to come from the data. finish_stream is not
        // called, so only what the event itself yields is compared.
        parse_stream_event(state, d, std::nullopt, [&](StreamEvent&& e) {
          // The comparison is a bool used as index: false gives 0, true gives 1.
          seen[reading == ReplyReading::fast].push_back(stream_event_json_text(e));
        });
      }
      EXPECT_EQ(seen[1], seen[0]) << d;
    }
  }
}

} // namespace
} // namespace velmo

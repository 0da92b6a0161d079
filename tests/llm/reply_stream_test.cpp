/*
 * Checks the events read from provider replies against expected ones, compared in order as lines
 * of JSON text. Recorded streams pass through an SseReader into parse_stream_event, then
 * sse_finish and finish_stream close them, in that order; whole replies go to parse_whole_reply in
 * one call. The table tests skip the event-stream reader and hand single events to the parser. A
 * ReplyState carries open blocks, the stop reason and the finished mark from event to event, so it
 * serves one reply and yields nothing once that has ended.
 */
#include "llm/reply_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "sse/sse.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

// Returns the bytes of a file in the replies folder unchanged. A file that cannot be opened fails
// the test by name but does not stop it: the text is then empty. EXPECT is used because the ASSERT
// macros work only in functions returning void.
std::string read_fixture(const std::string& name) {
  std::ifstream in(velmo::testing::source_dir() / "tests/llm/replies" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits an .events file into its expected lines. Empty lines are skipped, so a final line feed or
// a blank line between events adds nothing: "a\n\nb\n" gives "a" and "b". An empty file means that
// no events are expected.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The fixture's name is the only record of its format, so an Anthropic fixture must start with
// "anthropic"; any other name is read as OpenAI.
ProviderFormat format_of(const std::string& name) {
  return name.starts_with("anthropic") ? ProviderFormat::anthropic : ProviderFormat::openai;
}

// The event JSON lines of a body fed in chunks of `chunk` bytes, then ended.
std::vector<std::string> stream_events(const std::string& name, const std::string& body, std::size_t chunk) {
  // No reading is named, so this runs what a caller gets who gives only the format.
  ReplyState state(format_of(name));
  SseReader reader;
  std::vector<std::string> lines;
  auto keep = [&](StreamEvent&& e) { lines.push_back(stream_event_json_text(e)); };
  auto parse = [&](std::string_view data, std::optional<std::string_view> event) {
    parse_stream_event(state, data, event, keep);
  };
  // The view keeps substr from copying each piece. `chunk` must be above 0 unless the body is
  // empty, or the loop would not advance.
  for (std::size_t at = 0; at < body.size(); at += chunk) sse_feed(reader, std::string_view(body).substr(at, chunk), parse);
  // A stream may break off without its closing blank line, so the event-stream reader is ended
  // first and the reply after it; finish_stream has to see the state that the last event left.
  sse_finish(reader, parse);
  for (auto& e : finish_stream(state)) keep(std::move(e));
  // Holds for transcripts cut short as well: after finish_stream the reply counts as ended,
  // however the stream broke off.
  EXPECT_TRUE(state.finished());
  EXPECT_TRUE(finish_stream(state).empty()) << "a finished reply yields nothing more";
  return lines;
}

// The parameter is a base name that stands for two files, the .sse stream and the .events lines
// expected from it.
class StreamTranscript : public ::testing::TestWithParam<std::string> {};

// One list of expected lines serves three ways of feeding, so where the chunks are split must not
// change the events. One byte splits everything that can be split; with 7 the splits fall at
// shifting places, and a chunk can hold the end of one line and the start of the next.
TEST_P(StreamTranscript, GivesItsEventsWholeAndByteByByte) {
  const std::string body = read_fixture(GetParam() + ".sse");
  const std::vector<std::string> expected = lines_of(read_fixture(GetParam() + ".events"));
  EXPECT_EQ(stream_events(GetParam(), body, body.size()), expected) << "fed whole";
  EXPECT_EQ(stream_events(GetParam(), body, 1), expected) << "fed one byte at a time";
  EXPECT_EQ(stream_events(GetParam(), body, 7), expected) << "fed 7 bytes at a time";
}

// A transcript is run here only if its name is listed, while the test of the fast reader picks up
// each .sse file in the folder by itself.
INSTANTIATE_TEST_SUITE_P(Replies, StreamTranscript,
                         ::testing::Values("anthropic_text", "anthropic_thinking", "anthropic_tool_use",
                                           "anthropic_server_tools", "anthropic_error", "anthropic_cut_short",
                                           "anthropic_stop_without_message_stop", "anthropic_escapes",
                                           "anthropic_member_order", "anthropic_indexes", "anthropic_block_starts",
                                           "anthropic_open_block_unsaid", "openai_text", "openai_reasoning",
                                           "openai_tool_call", "openai_parallel_tools", "openai_error",
                                           "openai_cut_short", "openai_odd_tool_calls", "openai_odd_chunks",
                                           "openai_after_done"));

// The parameter is the base name of a .json body and of the .events lines expected from it.
class WholeReply : public ::testing::TestWithParam<std::string> {};

// A body that is not streamed needs no closing call: parse_whole_reply gives out all events and
// leaves the state finished, for an error reply too, so finish_stream has nothing to add.
TEST_P(WholeReply, GivesItsEvents) {
  ReplyState state(format_of(GetParam()));
  std::vector<std::string> lines;
  for (const auto& e : parse_whole_reply(state, read_fixture(GetParam() + ".json")))
    lines.push_back(stream_event_json_text(e));
  EXPECT_EQ(lines, lines_of(read_fixture(GetParam() + ".events")));
  EXPECT_TRUE(state.finished());
  EXPECT_TRUE(finish_stream(state).empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, WholeReply,
                         ::testing::Values("anthropic_whole", "anthropic_whole_error", "openai_whole_tools",
                                           "openai_whole_unclear", "openai_whole_text"));

// The events that a single event yields on a fresh state. finish_stream is left out, so a block or
// tool call that the event merely opens does not show in the result.
std::vector<std::string> one_event(ProviderFormat format, const std::string& data,
                                   std::optional<std::string> name = std::nullopt) {
  ReplyState state(format);
  std::vector<std::string> lines;
  for (const auto& e : parse_stream_event(state, SseEvent{data, name})) lines.push_back(stream_event_json_text(e));
  return lines;
}

// Single events whose reading differs in a detail.
TEST(ReplyStream, ReadsSingleEvents) {
  const auto a = ProviderFormat::anthropic;
  const auto o = ProviderFormat::openai;
  // Empty `events` mean that the data is read without giving anything out, as with a ping, a text
  // that is not a string or broken JSON. Some rows differ by one member: a "message" is read when
  // the choice has no "delta", but a "delta" of null still keeps it from being read. An "error" of
  // null is no error. An error without a message is quoted as its JSON, {"code":1}, and a string
  // is trimmed, so "  boom " becomes "boom".
  struct Case {
    ProviderFormat format;
    std::string data;
    std::optional<std::string> name;
    std::vector<std::string> events;
  } cases[] = {
      // The type comes from the SSE event name when the data has none.
      {a, R"({"delta":{"type":"text_delta","text":"x"}})", "content_block_delta", {R"({"type":"delta","text":"x"})"}},
      // The data's type wins over the event name.
      {a, R"({"type":"ping","delta":{"type":"text_delta","text":"x"}})", "content_block_delta", {}},
      // The last of duplicate members counts.
      {a, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})", {},
       {R"({"type":"delta","text":"b"})"}},
      {a, R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"}})", {},
       {R"({"type":"reasoning","text":"t"})"}},
      {a, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})", {}, {}},
      {a, R"({"type":"content_block_delta","delta":"x"})", {}, {}},
      {a, R"({"type":"error"})", {},
       {R"({"type":"error","message":"Провайдер прервал ответ. Ответ провайдера: «{\"type\":\"error\"}»"})"}},
      {a, "[1,", {}, {}},
      {o, R"(  {"choices":[{"delta":{"content":"x"}}]}  )", {}, {R"({"type":"delta","text":"x"})"}},
      {o, R"({"choices":[{"delta":null,"message":{"content":"x"}}]})", {}, {}},
      {o, R"({"choices":[{"message":{"content":"m"}}]})", {}, {R"({"type":"delta","text":"m"})"}},
      {o, R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {}, {R"({"type":"delta","text":"b"})"}},
      {o, R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", {}, {R"({"type":"delta","text":"x"})"}},
      {o, R"({"error":"  boom "})", {},
       {R"({"type":"error","message":"Провайдер прервал ответ. Ответ провайдера: «boom»"})"}},
      {o, R"({"error":{"code":1}})", {},
       {R"({"type":"error","message":"Провайдер прервал ответ. Ответ провайдера: «{\"code\":1}»"})"}},
      {o, "{oops", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(one_event(c.format, c.data, c.name), c.events) << c.data;
}

// Text and reasoning pieces in and near the compact forms in which they nearly always come, each
// handed straight to the parser (bytes that are not UTF-8 included, as no event-stream reader
// repairs them here): escapes, surrogates, control characters, odd indexes, members repeated or
// added, texts cut short or followed by more.
TEST(ReplyStream, ReadsPiecesNearTheCompactForms) {
  const auto a = ProviderFormat::anthropic;
  const auto o = ProviderFormat::openai;
  // Left open before the index value, as `text` below is before the text value, so that rows can
  // spell both freely, malformed ones included.
  const std::string head = R"({"type":"content_block_delta","index":)";
  const std::string text = R"(,"delta":{"type":"text_delta","text":)";
  const std::string chunk = R"({"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
  const std::string choice = R"("choices":[{"index":0,"delta":)";
  const std::string end = R"(,"finish_reason":null}]})";
  // Doubled braces are literal ones to fmt, so delta("x") gives {"type":"delta","text":"x"}. The
  // piece goes in as it is and must already be escaped the way the event writer escapes it.
  auto delta = [](std::string_view piece) { return fmt::format(R"({{"type":"delta","text":"{}"}})", piece); };
  // What comes out is the writer's own spelling, not the provider's: the input has c\/d and the
  // output c/d, while the quote, the backslash and the control characters keep their short
  // escapes.
  const std::string escaped = delta(R"(a\"b\\c/d\be\ff\ng\rh\ti)");
  // An event is given out only if all of its JSON is sound. The last row has its complete text
  // "cut" but lacks the closing brackets, and expects nothing; the same goes for a leading zero in
  // "created". The index does not decide whether a text is read: -1 and 1.5 still give their
  // delta. Of repeated members the last counts, so "a" followed by null gives nothing, and an
  // "error" that is set replaces the content beside it.
  struct Case {
    ProviderFormat format;
    std::string data;
    std::vector<std::string> events;
  } cases[] = {
      {a, head + "0" + text + R"("a\"b\\c\/d\be\ff\ng\rh\ti")" + "}}", {escaped}},
      {a, head + "7" + R"(,"delta":{"type":"thinking_delta","thinking":"Думаю\n"}})",
       {R"({"type":"reasoning","text":"Думаю\n"})"}},
      {a, head + "3" + text + R"("\u00e9\u0416x")" + "}}", {delta("éЖx")}},
      {a, head + "3" + text + R"("\ud83d\ude00")" + "}}", {delta("😀")}},
      {a, head + "3" + text + R"("\q")" + "}}", {}},
      {a, head + "3" + text + "\"tab\there\"}}", {}},
      {a, head + "3" + text + "\"bad \xff byte\"}}", {}},
      {a, head + "3" + text + "\"cut \xd0\"}}", {}},
      {a, head + "3" + text + R"("")" + "}}", {}},
      {a, head + "01" + text + R"("lead")" + "}}", {}},
      {a, head + "12345678901234567890" + text + R"("long")" + "}}", {delta("long")}},
      {a, head + "1234567890123456789" + text + R"("max")" + "}}", {delta("max")}},
      {a, head + "-1" + text + R"("neg")" + "}}", {delta("neg")}},
      {a, head + "1.5" + text + R"("frac")" + "}}", {delta("frac")}},
      {a, head + "1" + text + R"("blank")" + "}} ", {delta("blank")}},
      {a, head + "1" + text + R"("more")" + "},\"x\":1}", {delta("more")}},
      {a, head + "1" + text + R"("open")" + "}", {}},
      {a, head + "1" + text + R"("twice","text":"second")" + "}}", {delta("second")}},
      {a, head + "1" + text + R"("end\")" + "}}", {}},
      {a, head + "1" + text + R"("end\\")" + "}}", {delta(R"(end\\)")}},
      {a, head + "1" + text + R"("x)", {}},
      {o, chunk + choice + R"({"content":"a\"b\\c\/d\be\ff\ng\rh\ti"})" + end, {escaped}},
      {o, chunk + choice + R"({"role":"assistant","content":"Привет","refusal":null})" + end, {delta("Привет")}},
      {o, chunk + choice + R"({"reasoning_content":"r","content":"c"})" + end,
       {R"({"type":"reasoning","text":"r"})", delta("c")}},
      {o, chunk + choice + R"({"reasoning_content":"","reasoning":"r2","reasoning_content":null})" + end,
       {R"({"type":"reasoning","text":"r2"})"}},
      {o, chunk + choice + R"({"content":"a","content":null})" + end, {}},
      {o, chunk + choice + R"({"content":null,"content":"b"})" + end, {delta("b")}},
      {o, chunk + choice + R"({})" + end, {}},
      {o, chunk + choice + R"({"content":"\u0416"})" + end, {delta("Ж")}},
      {o, chunk + choice + R"({"content":"x","extra":5})" + end, {delta("x")}},
      {o, chunk + choice + R"({"content":"x","tool_calls":null})" + end, {delta("x")}},
      {o, chunk + choice + R"({"cont\u0065nt":"esc"})" + end, {delta("esc")}},
      {o, chunk + choice + R"({"content":"lp"},"logprobs":null)" + R"(,"finish_reason":null}]})", {delta("lp")}},
      {o, chunk + choice + R"({"content":"fin"},"finish_reason":"stop"}]})", {delta("fin")}},
      {o, chunk + choice + R"({"content":"two"},"finish_reason":null},{"index":1}]})", {delta("two")}},
      {o, chunk + choice + R"({"content":"bad \xff"})" + end, {}},
      {o, chunk + choice + "{\"content\":\"ctl\x01\"}" + end, {}},
      {o, chunk + R"("usage":null,)" + choice + R"({"content":"u"})" + end, {delta("u")}},
      {o, chunk + R"("error":null,)" + choice + R"({"content":"e"})" + end, {delta("e")}},
      {o, chunk + R"("error":"boom",)" + choice + R"({"content":"e"})" + end,
       {R"({"type":"error","message":"Провайдер прервал ответ. Ответ провайдера: «boom»"})"}},
      {o, chunk + R"("choices":[],)" + choice + R"({"content":"dup"})" + end, {delta("dup")}},
      {o, R"({"created":01,)" + choice + R"({"content":"zero"})" + end, {}},
      {o, R"({"created":1.5,)" + choice + R"({"content":"frac"})" + end, {delta("frac")}},
      {o, R"({"created":-0,"x":true,"y":false,"z":null,)" + choice + R"({"content":"lits"})" + end, {delta("lits")}},
      {o, R"({"x":12345678901234567890,)" + choice + R"({"content":"big"})" + end, {delta("big")}},
      {o, chunk + choice + R"({"content":"sp"})" + end + " ", {delta("sp")}},
      {o, chunk + choice + R"({"content":"cut"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(one_event(c.format, c.data), c.events) << c.data;
}

// The limit counts characters, not bytes: the letter used takes two bytes in UTF-8, so the 400
// characters are 800 bytes, and a cut by bytes would leave a different text.
TEST(ReplyStream, ErrorTextIsCutTo300Characters) {
  std::string message;
  for (int i = 0; i < 400; ++i) message += "ж";
  const auto lines = one_event(ProviderFormat::openai, nlohmann::json{{"error", {{"message", message}}}}.dump());
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "Провайдер прервал ответ. Ответ провайдера: «" + truncate_chars(message, 300) + "»";
  EXPECT_EQ(lines[0], stream_event_json_text(ev::Error{expected}));
  // The expected text is made with truncate_chars too, so the comparison above would also hold if
  // that cut nothing. The ellipsis shows that it did cut.
  EXPECT_NE(expected.find("…"), std::string::npos);
}

// A depth of 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` objects one inside the other, {"a":{"a":...{}}}.
std::string nested_objects(std::size_t depth) {
  // The innermost {} is the last level, so the loop adds depth - 1 around it: 2 gives {"a":{}}.
  // `depth` must be at least 1, as 0 would wrap around in the unsigned subtraction.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

std::string error_line(std::string_view message) { return stream_event_json_text(ev::Error{std::string(message)}); }

// Both messages spell out their limit in words and figures, so a change to the wording or the
// numbers has to be repeated here.
const std::string kTooDeep = error_line("Провайдер прислал ответ, вложенный глубже 256 уровней");
const std::string kTooLarge = error_line("Провайдер прислал слишком большой ответ: больше 16 МБ");

// An event or a whole reply past the reader's limits ends the reply with its error, whatever
// part of it breaks them; nothing is read after it.
TEST(ReplyStream, AReplyPastTheLimitsEndsWithAnError) {
  const auto a = ProviderFormat::anthropic;
  const auto o = ProviderFormat::openai;
  // Far beyond the limit on purpose: a parser that recursed once per level without a bound could
  // run out of stack on this.
  const std::string deep = nested_arrays(100'000);
  // The text alone is as long as the limit, so the JSON around it takes the event past it.
  const std::string large_text(kReplyJsonMaxBytes, 'x');
  struct Case {
    const char* name;
    ProviderFormat format;
    std::string data;
    std::string error;
  } cases[] = {
      {"a deep delta", a, R"({"type":"content_block_delta","index":0,"delta":)" + deep + "}", kTooDeep},
      {"a deep error", a, R"({"type":"error","error":)" + deep + "}", kTooDeep},
      {"a deep tool input", a,
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":)" +
           deep + "}}",
       kTooDeep},
      {"a deep chunk", o, R"({"choices":[{"delta":{"content":"x","extra":)" + deep + "}}]}", kTooDeep},
      {"bare nesting", o, deep, kTooDeep},
      {"a large piece", a,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + large_text + "\"}}",
       kTooLarge},
      {"a large chunk", o, R"({"choices":[{"delta":{"content":")" + large_text + "\"}}]}", kTooLarge},
  };
  for (const Case& c : cases) {
    // The short name identifies the case in a failure; printing the data could mean megabytes of
    // output.
    SCOPED_TRACE(c.name);
    ReplyState streamed(c.format);
    std::vector<std::string> lines;
    parse_stream_event(streamed, c.data, std::nullopt, [&](StreamEvent&& e) { lines.push_back(stream_event_json_text(e)); });
    // The error is the only event. The deep chunk has a readable "content" before the part that
    // nests too deep, and even that is not given out.
    EXPECT_EQ(lines, std::vector{c.error});
    EXPECT_TRUE(streamed.finished());
    EXPECT_TRUE(parse_stream_event(streamed, SseEvent{R"({"type":"message_stop"})", {}}).empty());
    EXPECT_TRUE(finish_stream(streamed).empty());

    // The same data is read as a whole reply, on a new state because the streamed one has ended.
    // The limits apply although the data has the shape of a stream event.
    ReplyState whole(c.format);
    lines.clear();
    for (const auto& e : parse_whole_reply(whole, c.data)) lines.push_back(stream_event_json_text(e));
    EXPECT_EQ(lines, std::vector{c.error});
    EXPECT_TRUE(whole.finished());
  }
}

// The deepest tool input an event may carry reaches the interface whole; one level more ends the
// reply. Streamed arguments that nest too deep are no object, so the input names them unread.
TEST(ReplyStream, ToolInputsAtAndPastTheDepthLimit) {
  // The event's own object and its content block are the first two levels.
  const std::size_t deepest_input = kJsonMaxDepth - 2;
  // Builds a block start that carries its input whole, so the nesting of the input counts towards
  // the depth of the event.
  auto start = [](const std::string& input) {
    return R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":)" +
           input + "}}";
  };
  ReplyState ended(ProviderFormat::anthropic);
  std::vector<std::string> lines;
  // Both events share one state: the start opens block 0 and the stop gives out the tool use. The
  // strings are built explicitly because a braced list in a for loop needs elements of one type.
  for (const std::string& data : {start(nested_objects(deepest_input)),
                                  std::string(R"({"type":"content_block_stop","index":0})")})
    for (const auto& e : parse_stream_event(ended, SseEvent{data, {}})) lines.push_back(stream_event_json_text(e));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"type":"toolUse","id":"t","name":"n","input":)" + nested_objects(deepest_input) + "}");

  // Two outer levels and one more than the deepest input make kJsonMaxDepth + 1. The error comes
  // with the block start itself, before any stop.
  EXPECT_EQ(one_event(ProviderFormat::anthropic, start(nested_objects(deepest_input + 1))), std::vector{kTooDeep});

  ReplyState arguments(ProviderFormat::anthropic);
  const std::string deep = nested_arrays(100'000);
  // Here the brackets travel inside a JSON string, so the event is shallow and passes the depth
  // limit. They are read as JSON only when the collected arguments are, which is where the nesting
  // is refused.
  nlohmann::json partial = {{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", deep}}}};
  lines.clear();
  for (const std::string& data : {start("{}"), partial.dump(), std::string(R"({"type":"content_block_stop","index":0})")})
    for (const auto& e : parse_stream_event(arguments, SseEvent{data, {}})) lines.push_back(stream_event_json_text(e));
  // An ASSERT, because the line is indexed next and must exist.
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json tool_use = nlohmann::json::parse(lines[0]);
  // The 200,000 characters of arguments are not repeated in full: the input holds them as text,
  // cut to 2000.
  EXPECT_EQ(tool_use["input"]["__invalid_json"], truncate_chars(deep, 2000));
}

// The stop reason can be read as soon as message_delta brings it, but it does not end the reply;
// message_stop does. A second message_stop then yields nothing.
TEST(ReplyStream, StopReasonAndFinishedAreReadable) {
  ReplyState state(ProviderFormat::anthropic);
  EXPECT_FALSE(state.finished());
  parse_stream_event(state, SseEvent{R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", {}});
  EXPECT_EQ(state.stop_reason(), "max_tokens");
  EXPECT_FALSE(state.finished());
  parse_stream_event(state, SseEvent{R"({"type":"message_stop"})", {}});
  EXPECT_TRUE(state.finished());
  EXPECT_TRUE(parse_stream_event(state, SseEvent{R"({"type":"message_stop"})", {}}).empty());
}

} // namespace
} // namespace velmo

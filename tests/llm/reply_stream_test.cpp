#include "llm/reply_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "sse/sse.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(velmo::testing::source_dir() / "tests/llm/replies" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

ProviderFormat format_of(const std::string& name) {
  return name.starts_with("anthropic") ? ProviderFormat::anthropic : ProviderFormat::openai;
}

// The event JSON lines of a body fed in chunks of `chunk` bytes, then ended.
std::vector<std::string> stream_events(const std::string& name, const std::string& body, std::size_t chunk) {
  ReplyState state(format_of(name));
  SseReader reader;
  std::vector<std::string> lines;
  auto keep = [&](StreamEvent&& e) { lines.push_back(stream_event_json_text(e)); };
  auto parse = [&](std::string_view data, std::optional<std::string_view> event) {
    parse_stream_event(state, data, event, keep);
  };
  for (std::size_t at = 0; at < body.size(); at += chunk) sse_feed(reader, std::string_view(body).substr(at, chunk), parse);
  sse_finish(reader, parse);
  for (auto& e : finish_stream(state)) keep(std::move(e));
  EXPECT_TRUE(state.finished());
  EXPECT_TRUE(finish_stream(state).empty()) << "a finished reply yields nothing more";
  return lines;
}

class StreamTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamTranscript, GivesItsEventsWholeAndByteByByte) {
  const std::string body = read_fixture(GetParam() + ".sse");
  const std::vector<std::string> expected = lines_of(read_fixture(GetParam() + ".events"));
  EXPECT_EQ(stream_events(GetParam(), body, body.size()), expected) << "fed whole";
  EXPECT_EQ(stream_events(GetParam(), body, 1), expected) << "fed one byte at a time";
  EXPECT_EQ(stream_events(GetParam(), body, 7), expected) << "fed 7 bytes at a time";
}

INSTANTIATE_TEST_SUITE_P(Replies, StreamTranscript,
                         ::testing::Values("anthropic_text", "anthropic_thinking", "anthropic_tool_use",
                                           "anthropic_server_tools", "anthropic_error", "anthropic_cut_short",
                                           "anthropic_stop_without_message_stop", "openai_text", "openai_reasoning",
                                           "openai_tool_call", "openai_parallel_tools", "openai_error",
                                           "openai_cut_short"));

class WholeReply : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeReply, GivesItsEvents) {
  ReplyState state(format_of(GetParam()));
  std::vector<std::string> lines;
  for (const auto& e : parse_whole_reply(state, nlohmann::json::parse(read_fixture(GetParam() + ".json"))))
    lines.push_back(stream_event_json_text(e));
  EXPECT_EQ(lines, lines_of(read_fixture(GetParam() + ".events")));
  EXPECT_TRUE(state.finished());
  EXPECT_TRUE(finish_stream(state).empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, WholeReply,
                         ::testing::Values("anthropic_whole", "anthropic_whole_error", "openai_whole_tools",
                                           "openai_whole_unclear", "openai_whole_text"));

std::vector<std::string> one_event(ProviderFormat format, const std::string& data,
                                   std::optional<std::string> name = std::nullopt) {
  ReplyState state(format);
  std::vector<std::string> lines;
  for (const auto& e : parse_stream_event(state, SseEvent{data, name})) lines.push_back(stream_event_json_text(e));
  return lines;
}

// Single events whose reading differs in a detail; the fast reader and the general one must agree.
TEST(ReplyStream, ReadsSingleEvents) {
  const auto a = ProviderFormat::anthropic;
  const auto o = ProviderFormat::openai;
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
      {a, R"({"type":"error"})", {}, {R"({"type":"error","message":"Провайдер прервал ответ: {\"type\":\"error\"}"})"}},
      {a, "[1,", {}, {}},
      {o, R"(  {"choices":[{"delta":{"content":"x"}}]}  )", {}, {R"({"type":"delta","text":"x"})"}},
      {o, R"({"choices":[{"delta":null,"message":{"content":"x"}}]})", {}, {}},
      {o, R"({"choices":[{"message":{"content":"m"}}]})", {}, {R"({"type":"delta","text":"m"})"}},
      {o, R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {}, {R"({"type":"delta","text":"b"})"}},
      {o, R"({"error":null,"choices":[{"delta":{"content":"x"}}]})", {}, {R"({"type":"delta","text":"x"})"}},
      {o, R"({"error":"  boom "})", {}, {R"({"type":"error","message":"Провайдер прервал ответ: boom"})"}},
      {o, R"({"error":{"code":1}})", {}, {R"({"type":"error","message":"Провайдер прервал ответ: {\"code\":1}"})"}},
      {o, "{oops", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(one_event(c.format, c.data, c.name), c.events) << c.data;
}

TEST(ReplyStream, ErrorTextIsCutTo300Characters) {
  std::string message;
  for (int i = 0; i < 400; ++i) message += "ж";
  const auto lines = one_event(ProviderFormat::openai, nlohmann::json{{"error", {{"message", message}}}}.dump());
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "Провайдер прервал ответ: " + truncate_chars(message, 300);
  EXPECT_EQ(lines[0], stream_event_json_text(ev::Error{expected}));
  EXPECT_NE(expected.find("…"), std::string::npos);
}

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

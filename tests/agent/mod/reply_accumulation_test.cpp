// The sink of a turn's requests: the reply blocks and announcements each stream event gives, the
// step's record, the key kept out of errors, the service's login, the user's additions cutting
// the stream, and whole requests to a fake provider in both formats.
#include "agent/mod/reply_accumulation.hpp"

#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "recording_host.hpp"
#include "llm/provider_http.hpp"
#include "support/fake_provider.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace reply_accumulation_test {
namespace {

using namespace velmo;
using velmo::testing::RecordingHost;
using namespace std::chrono_literals;
using nlohmann::json;

// The events without the chat and message, which must be the turn's.
std::vector<json> announced_events(const RecordingHost& host) {
  // Each announcement is checked for the ids that Step::plain_context sets and then stripped of
  // them, so the tables below spell out only what differs between events. The expectations don't
  // stop the loop: an event with wrong ids is reported and still returned.
  std::vector<json> out;
  // The loop variable is a copy, so the two ids can be erased from it and the rest moved out.
  // Reading a missing key through the non-const operator[] gives null, so a missing id fails the
  // comparison instead of throwing.
  for (json parsed : host.parsed()) {
    EXPECT_EQ(parsed["chatId"], "c");
    EXPECT_EQ(parsed["msgId"], "m");
    parsed.erase("chatId");
    parsed.erase("msgId");
    out.push_back(std::move(parsed));
  }
  return out;
}

// One step's sink over a reply that starts with `blocks`.
struct Step {
  // The sink is built in the body, once the starting blocks are in the reply. `blocks` must be a
  // JSON array, since get throws on any other type.
  explicit Step(json blocks = json::array(), TurnContext context = plain_context()) {
    live.lock()->blocks = blocks.get<std::vector<json>>();
    sink.emplace(step_sink(context, step, live, host));
  }

  // The ids must stay "c" and "m", because announced_events compares every event with these two
  // values.
  static TurnContext plain_context() {
    TurnContext context;
    context.chat_id = "c";
    context.msg_id = "m";
    return context;
  }

  // Whether the sink asked to go on, for each event.
  std::vector<bool> feed(std::vector<StreamEvent> events) {
    // One answer is kept per event, and feeding goes on after a false one. That lets a test hand
    // over events behind a cut and see that they leave no trace in the step or the reply.
    std::vector<bool> answers;
    for (StreamEvent& event : events) answers.push_back(accumulate_stream_event(*sink, std::move(event)));
    return answers;
  }
  // The lock lasts until the vector has been converted to a JSON array, so the caller gets a copy
  // that later events can't change.
  json blocks() { return live.lock()->blocks; }

  // The sink writes its results into `step`, `live` and `host`, where the tests read them after
  // feeding. It is declared last so that it is destroyed first, while those three still exist. For
  // the same reason a Step should stay where it was built: a copied or moved one would carry a
  // sink tied to the old members.
  TurnStep step;
  Guarded<LiveReply> live;
  RecordingHost host;
  std::optional<StepSink> sink;
};

// The input goes through share_json because the event carries shared JSON rather than a plain
// value; ToolCall::input is likewise dereferenced in tool_use_block.
StreamEvent tool_use(std::string id, std::string name, json input) {
  return ev::ToolUse{std::move(id), std::move(name), share_json(std::move(input))};
}

TEST(ReplyAccumulation, EventsBuildTheReplyAndAreAnnounced) {
  // One value serves as both the event's payload and the expected block, which shows that a server
  // block reaches the reply and the announcement unaltered.
  const json search_call = {{"type", "server_tool_use"}, {"id", "s1"}, {"name", "web_search"}};
  // `start` is the reply before the events, `blocks` the whole reply after them, and `announced`
  // the exact list of events sent, so an empty list means that nothing may be announced.
  struct Case {
    std::string_view name;
    json start;
    std::vector<StreamEvent> events;
    json blocks;
    std::vector<json> announced;
  };
  // The number of announcements need not match the number of events. In the think tag case the
  // text "Hello abc" is announced as a delta; the second delta, "</think>Answer", then shows that
  // it was reasoning, so it gives a recast of "Hello abc" and a delta of "Answer". Two events make
  // three announcements, and the reply ends with a thinking block followed by a text block.
  const Case cases[] = {
      {"reasoning after a signed thinking block starts a new one",
       json::parse(R"([{"type": "thinking", "thinking": "a", "signature": "s"}])"),
       {ev::Reasoning{"b"}},
       json::parse(R"([{"type": "thinking", "thinking": "a", "signature": "s"},
                       {"type": "thinking", "thinking": "b"}])"),
       {json::parse(R"({"type": "reasoning", "text": "b"})")}},
      {"reasoning after an unsigned thinking block extends it",
       json::parse(R"([{"type": "thinking", "thinking": "a"}])"),
       {ev::Reasoning{"b"}, ev::Reasoning{"c"}},
       json::parse(R"([{"type": "thinking", "thinking": "abc"}])"),
       {json::parse(R"({"type": "reasoning", "text": "b"})"), json::parse(R"({"type": "reasoning", "text": "c"})")}},
      {"a thinking member that is not text counts as empty",
       json::parse(R"([{"type": "thinking", "thinking": 5}])"),
       {ev::Reasoning{"b"}},
       json::parse(R"([{"type": "thinking", "thinking": "b"}])"),
       {json::parse(R"({"type": "reasoning", "text": "b"})")}},
      {"text extends the last text block, else starts one",
       json::parse(R"([{"type": "thinking", "thinking": "a"}])"),
       {ev::Delta{"Hel"}, ev::Delta{"lo"}},
       json::parse(R"([{"type": "thinking", "thinking": "a"}, {"type": "text", "text": "Hello"}])"),
       {json::parse(R"({"type": "delta", "text": "Hel"})"), json::parse(R"({"type": "delta", "text": "lo"})")}},
      {"a recast of the last word leaves the rest with its blank",
       json::array(),
       {ev::Delta{"Hello abc"}, ev::Recast{"abc"}},
       json::parse(R"([{"type": "text", "text": "Hello "}, {"type": "thinking", "thinking": "abc"}])"),
       {json::parse(R"({"type": "delta", "text": "Hello abc"})"), json::parse(R"({"type": "recast", "text": "abc"})")}},
      {"a recast of all but blanks removes the text block",
       json::parse(R"([{"type": "tool_use", "id": "t"}])"),
       {ev::Delta{" \nabc"}, ev::Recast{"abc"}},
       json::parse(R"([{"type": "tool_use", "id": "t"}, {"type": "thinking", "thinking": "abc"}])"),
       {json::parse(R"({"type": "delta", "text": " \nabc"})"), json::parse(R"({"type": "recast", "text": "abc"})")}},
      {"a recast not matching the end changes nothing but is announced",
       json::parse(R"([{"type": "text", "text": "Hello abc"}])"),
       {ev::Recast{"Hello"}},
       json::parse(R"([{"type": "text", "text": "Hello abc"}])"),
       {json::parse(R"({"type": "recast", "text": "Hello"})")}},
      {"a recast after a block that is not text changes nothing",
       json::parse(R"([{"type": "text", "text": "abc"}, {"type": "thinking", "thinking": "x"}])"),
       {ev::Recast{"abc"}},
       json::parse(R"([{"type": "text", "text": "abc"}, {"type": "thinking", "thinking": "x"}])"),
       {json::parse(R"({"type": "recast", "text": "abc"})")}},
      {"reasoning in think tags is taken back from the text",
       json::array(),
       {ev::Delta{"Hello abc"}, ev::Delta{"</think>Answer"}},
       json::parse(R"([{"type": "thinking", "thinking": "Hello abc"}, {"type": "text", "text": "Answer"}])"),
       {json::parse(R"({"type": "delta", "text": "Hello abc"})"),
        json::parse(R"({"type": "recast", "text": "Hello abc"})"),
        json::parse(R"({"type": "delta", "text": "Answer"})")}},
      {"a signature goes to the last thinking block, quietly",
       json::parse(R"([{"type": "thinking", "thinking": "a"}, {"type": "thinking", "thinking": "b"},
                       {"type": "text", "text": "x"}])"),
       {ev::Signature{"sig"}},
       json::parse(R"([{"type": "thinking", "thinking": "a"}, {"type": "thinking", "thinking": "b", "signature": "sig"},
                       {"type": "text", "text": "x"}])"),
       {}},
      {"a signature without any thinking block is dropped",
       json::parse(R"([{"type": "text", "text": "x"}])"),
       {ev::Signature{"sig"}},
       json::parse(R"([{"type": "text", "text": "x"}])"),
       {}},
      {"tool calls and server blocks are appended and announced",
       json::array(),
       {tool_use("t1", "Read", {{"file_path", "/a"}}), ev::Server{share_json(search_call)}},
       json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}}, search_call}),
       {{{"type", "block"},
         {"block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}}}},
        {{"type", "block"}, {"block", search_call}}}},
      {"sources are left to the saved reply",
       json::array(),
       {ev::Sources{{SourceItem{"t", "https://a"}}}},
       json::array(),
       {}},
  };
  // Each case gets its own Step, so no block, held text or announcement carries over from the case
  // before.
  for (const Case& c : cases) {
    Step step(c.start);
    // The table is const and feed moves its events away, so it is given a copy.
    step.feed(std::vector<StreamEvent>(c.events));
    EXPECT_EQ(step.blocks(), c.blocks) << c.name;
    EXPECT_EQ(announced_events(step.host), c.announced) << c.name;
  }
}

// The step's record is checked apart from the reply. Reasoning is joined over the whole step, even
// across text and tool calls, so "r1" and "r2" give "r1r2". A text of blanks alone, " \n", doesn't
// count as seen text. A call whose input could not be parsed is recorded like the others, with the
// raw text under __invalid_json.
TEST(ReplyAccumulation, StepRecordsCallsReasoningTextSeenAndTheLastEnding) {
  Step step;
  step.feed({ev::Reasoning{"r1"}, ev::Delta{" \n"}, tool_use("t1", "Read", {{"file_path", "/a"}}), ev::Reasoning{"r2"},
             tool_use("t2", "Grep", {{"__invalid_json", "{"}}), ev::Done{"end_turn"}, ev::Done{"max_tokens"}});
  EXPECT_EQ(step.step.reasoning, "r1r2");
  EXPECT_FALSE(step.step.text_seen);
  EXPECT_EQ(step.step.tool_calls, (std::vector<ToolCall>{{"t1", "Read", json{{"file_path", "/a"}}},
                                                         {"t2", "Grep", json{{"__invalid_json", "{"}}}}));
  EXPECT_EQ(step.step.stop_reason, "max_tokens");
  EXPECT_FALSE(step.step.server_block_seen);

  // The same step goes on, so these events act on what the first batch left. "x" turns text_seen
  // on, the second error replaces the first, and a Done without a reason clears the earlier
  // "max_tokens" instead of keeping it.
  step.feed({ev::Delta{"x"}, ev::Server{share_json({{"type", "web_search_tool_result"}})}, ev::Error{"first"},
             ev::Error{"second"}, ev::Done{std::nullopt}});
  EXPECT_TRUE(step.step.text_seen);
  EXPECT_TRUE(step.step.server_block_seen);
  EXPECT_EQ(step.step.error, "second");
  EXPECT_EQ(step.step.stop_reason, std::nullopt);
  // Nothing was queued as steering on this host, so text and reasoning alone don't cut the step.
  EXPECT_FALSE(step.step.cut_by_steering);
}

// Input and output are running totals for the reply, while context is replaced by each request's
// own input plus output. Starting from 100, the inputs 10 and 20 give 130 and the outputs 5 and 7
// give 12, but context ends at 20 + 7 = 27.
TEST(ReplyAccumulation, UsageAddsUpAndContextIsTheLastRequests) {
  Step step;
  step.live.lock()->input = 100;  // an earlier step's
  step.feed({ev::Usage{10, 5}, ev::Usage{20, 7}});
  {
    // The lock is released at the closing brace, before the next feed has to change the same
    // reply.
    auto live = step.live.lock();
    EXPECT_EQ(live->input, 130u);
    EXPECT_EQ(live->output, 12u);
    EXPECT_EQ(live->context, 27u);
  }
  // A Context event sets the context directly and leaves both totals alone.
  step.feed({ev::Context{99}});
  EXPECT_EQ(step.live.lock()->context, 99u);
  // All three events are announced as "usage" with the totals reached so far, not with the amounts
  // of one request. The first therefore shows input 110 and context 15.
  EXPECT_EQ(announced_events(step.host), (std::vector<json>{
                                       {{"type", "usage"}, {"input", 110}, {"output", 5}, {"context", 15}},
                                       {{"type", "usage"}, {"input", 130}, {"output", 12}, {"context", 27}},
                                       {{"type", "usage"}, {"input", 130}, {"output", 12}, {"context", 99}},
                                   }));
}

// The key is trimmed before it is looked for, and each occurrence becomes "***", so the padded key
// is still found twice in its message. A key of blanks alone hides nothing, although its message
// holds a run of blanks that contains it. The last two cases share one 401 message: only with
// provider_is_service set is it reworded and login_expired raised.
TEST(ReplyAccumulation, ErrorsHideTheKeyAndTheServiceRewordsItsLogin) {
  struct Case {
    std::optional<std::string> key;
    bool service;
    std::string message;
    std::string error;
    bool login_expired;
  };
  const Case cases[] = {
      {" abcdef\n", false, "ключ abcdef отклонён: abcdef", "ключ *** отклонён: ***", false},
      {"abcde", false, "ключ abcde отклонён", "ключ *** отклонён", false},
      {"   ", false, "ключ    отклонён", "ключ    отклонён", false},
      {std::nullopt, true, "Провайдер ответил ошибкой 401: Unauthorized",
       "Вход в Вельмо истёк — войдите снова (внизу слева)", true},
      {std::nullopt, false, "Провайдер ответил ошибкой 401: Unauthorized",
       "Провайдер ответил ошибкой 401: Unauthorized", false},
  };
  for (const Case& c : cases) {
    TurnContext context = Step::plain_context();
    context.provider.key = c.key;
    context.provider_is_service = c.service;
    Step step(json::array(), context);
    step.feed({ev::Error{c.message}});
    EXPECT_EQ(step.step.error, c.error) << c.message;
    EXPECT_EQ(step.step.login_expired, c.login_expired) << c.message;
    // An error is left in the step's record for the code that runs the step; the sink itself
    // announces nothing.
    EXPECT_TRUE(step.host.events.empty());
  }
}

// A cut needs queued steering and a step that has so far brought only text or reasoning. Once a
// tool call, a server block or an error has come, the stream is read on, and later text still
// joins the reply.
TEST(ReplyAccumulation, QueuedSteeringCutsOnlyAStreamOfTextAndReasoning) {
  const json server_block = {{"type", "server_tool_use"}, {"id", "s1"}};
  // `answers` holds one value per event, where false asks the reader to stop. `blocks` shows that
  // the piece which triggers the cut is kept in the reply.
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    std::vector<bool> answers;
    bool cut;
    json blocks;
  };
  const Case cases[] = {
      {"plain text", {ev::Delta{"Один"}}, {false}, true, json::parse(R"([{"type": "text", "text": "Один"}])")},
      {"reasoning", {ev::Reasoning{"r"}}, {false}, true, json::parse(R"([{"type": "thinking", "thinking": "r"}])")},
      // The held "<thi" comes out before the Done; the Done after the cut is dropped.
      {"the rest of a batch", {ev::Delta{"<thi"}, ev::Done{"end_turn"}}, {true, false}, true,
       json::parse(R"([{"type": "text", "text": "<thi"}])")},
      {"after a tool call", {tool_use("t1", "Read", json::object()), ev::Delta{"a"}}, {true, true}, false,
       json::parse(R"([{"type": "tool_use", "id": "t1", "name": "Read", "input": {}}, {"type": "text", "text": "a"}])")},
      {"after a server block", {ev::Server{share_json(server_block)}, ev::Delta{"a"}}, {true, true}, false,
       json::array({server_block, {{"type", "text"}, {"text", "a"}}})},
      {"after an error", {ev::Error{"e"}, ev::Delta{"a"}}, {true, true}, false,
       json::parse(R"([{"type": "text", "text": "a"}])")},
  };
  for (const Case& c : cases) {
    Step step;
    // The steering is queued before the first event, so the cut comes at the first text or
    // reasoning that reaches the reply.
    step.host.steering = {"и ещё"};
    EXPECT_EQ(step.feed(std::vector<StreamEvent>(c.events)), c.answers) << c.name;
    EXPECT_EQ(step.step.cut_by_steering, c.cut) << c.name;
    EXPECT_EQ(step.blocks(), c.blocks) << c.name;
    // In the batch case this proves that the Done behind the cut is not recorded, since its
    // "end_turn" would show here.
    EXPECT_EQ(step.step.stop_reason, std::nullopt) << c.name;
  }
}

// Whole requests: the model layer's stream events through the sink.

std::string reply_fixture(const std::string& name) {
  // Binary mode keeps the line ends as they are stored, so the stream parser gets the exact bytes
  // of the fixture.
  std::ifstream in(velmo::testing::source_dir() / "tests/llm/replies" / name, std::ios::binary);
  // ASSERT_TRUE can't be used in a function that returns a value. A file that can't be opened is
  // reported here, and the test goes on with an empty stream.
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const ProviderHttp& provider_http() {
  // Built on the first call and shared by all requests here. The static pointer keeps the object
  // alive, so the returned reference stays valid. If creation fails, value() throws and the
  // calling test fails.
  static const std::shared_ptr<ProviderHttp> http = make_provider_http("test").value();
  return *http;
}

// One step's request to a fake provider that answers with `stream`.
void run_request(Step& step, ProviderFormat format, std::string stream) {
  // The fake provider is a local that has to live until the request is over. Callers read the step
  // as soon as this function returns, so the whole exchange takes place inside it.
  velmo::testing::FakeProvider provider({velmo::testing::stream(std::move(stream))});
  ResolvedProvider resolved;
  resolved.address = parse_url(provider.base()).value();
  resolved.format = format;
  json body = {{"model", "m"}, {"stream", true}};
  // model_sink turns the step's sink into the one the model layer calls, so the events pass
  // through the same accumulation as in Step::feed. The backoffs are milliseconds long, so a retry
  // would cost the test little time.
  ModelRequest request = model_request(provider_http(), resolved, body, model_sink(*step.sink),
                                       ModelRequestTimings{.backoff = {20ms, 50ms, 100ms}, .wait_limit = 60s});
  send_model_request(request, {});
}

// The block a call should leave in the reply. Building it from the recorded call lets the request
// tests check that the step's record and the reply agree.
json tool_use_block(const ToolCall& call) {
  return {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.input}};
}

std::vector<json> tool_use_blocks(const std::vector<ToolCall>& calls) {
  std::vector<json> blocks;
  for (const ToolCall& call : calls) blocks.push_back(tool_use_block(call));
  return blocks;
}

TEST(ReplyAccumulationRequest, AnthropicToolCallsArriveWholeInOrder) {
  Step step;
  run_request(step, ProviderFormat::anthropic, reply_fixture("anthropic_tool_use.sse"));
  // The third input, [1,2], is valid JSON but not an object, and it too ends up as raw text under
  // __invalid_json.
  const std::vector<ToolCall> calls = {{"toolu_1", "read_file", json{{"path", "/tmp/а.txt"}}},
                                       {"toolu_2", "list", json{{"dir", "."}}},
                                       {"toolu_3", "bad", json{{"__invalid_json", "[1,2]"}}}};
  EXPECT_EQ(step.step.tool_calls, calls);
  // The parentheses matter: json{...} would take the initializer list constructor and wrap the
  // array in another one.
  EXPECT_EQ(step.blocks(), json(tool_use_blocks(calls)));
  EXPECT_EQ(step.step.stop_reason, "tool_use");
  EXPECT_EQ(step.step.error, std::nullopt);
  const std::vector<json> announced = announced_events(step.host);
  // An assertion rather than an expectation, because the lines below index up to 3. The four
  // events are one block per call and a usage, whose context is 50 + 30 = 80.
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(announced[2], (json{{"type", "block"}, {"block", tool_use_block(calls[2])}}));
  EXPECT_EQ(announced[3], (json{{"type", "usage"}, {"input", 50}, {"output", 30}, {"context", 80}}));
}

TEST(ReplyAccumulationRequest, OpenAiToolCallsArriveWholeInOrderAfterTheText) {
  // The arguments of the two calls arrive in interleaved pieces that belong together by their
  // index. Index 0 joins into {"file_path":"/a.txt"}. Index 1 joins into {"pattern": "x" without
  // its closing brace, so it can't be parsed. The blank lines are part of the data, as they end
  // each server-sent event.
  const std::string stream =
      R"(data: {"choices":[{"index":0,"delta":{"content":"Смотрю."}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"Read","arguments":"{\"file_"}}]}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"Grep","arguments":"{\"pattern\": "}}]}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"path\":\"/a.txt\"}"}}]}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\""}}]}}]}

data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":80,"completion_tokens":17}}

data: [DONE]

)";
  Step step;
  run_request(step, ProviderFormat::openai, stream);
  const std::vector<ToolCall> calls = {{"call_a", "Read", json{{"file_path", "/a.txt"}}},
                                       {"call_b", "Grep", json{{"__invalid_json", R"({"pattern": "x")"}}}};
  EXPECT_EQ(step.step.tool_calls, calls);
  std::vector<json> blocks = {{{"type", "text"}, {"text", "Смотрю."}}};
  // The temporary vector lives as long as the loop, so its blocks can be moved out. They go behind
  // the text block, as the text came first in the stream.
  for (json& block : tool_use_blocks(calls)) blocks.push_back(std::move(block));
  EXPECT_EQ(step.blocks(), json(blocks));
  EXPECT_TRUE(step.step.text_seen);
  EXPECT_EQ(step.step.stop_reason, "tool_calls");
  // The last chunk's usage gives the context: 80 prompt tokens plus 17 completion tokens.
  EXPECT_EQ(step.live.lock()->context, 97u);
}

TEST(ReplyAccumulationRequest, QueuedSteeringStopsTheReading) {
  // Each chunk shows how far the reading got: " два" would lengthen the text block, and the "stop"
  // chunk would set a stop reason.
  const std::string stream = R"(data: {"choices":[{"index":0,"delta":{"content":"Один"}}]}

data: {"choices":[{"index":0,"delta":{"content":" два"}}]}

data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}

data: [DONE]

)";
  Step step;
  // Queued before the request is sent, so the first piece of text already causes the cut.
  step.host.steering = {"стоп"};
  run_request(step, ProviderFormat::openai, stream);
  EXPECT_TRUE(step.step.cut_by_steering);
  // The first piece stays in the reply although it caused the cut, and nothing after it is added.
  EXPECT_EQ(step.blocks(), json::parse(R"([{"type": "text", "text": "Один"}])"));
  EXPECT_EQ(step.step.stop_reason, std::nullopt);
}

}  // namespace
}  // namespace reply_accumulation_test

// The two sinks of model requests: the interface's channel of a run and the collected text.
#include "model_chat/reply_sinks.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace reply_sinks_tests {
namespace {

// Keeps what the channel was sent; refuses everything once closed.
struct ChannelRecorder : desktop::PageChannelSink {
  // Tests clear this to play a page that has gone away: send_text then records nothing and returns
  // false, which send_llm_event has to pass on to its caller.
  bool open = true;
  std::vector<std::string> sent;
  bool send_text(const std::string&, std::string message_json) override {
    if (open) sent.push_back(std::move(message_json));
    return open;
  }
};

TEST(SendLlmEvent, MasksSplitsRewordsAndNotesTheFinalEvent) {
  // One row is one run: the key and service flag set up the sink, the events go in one by one, and
  // the rest is what must be seen afterwards. In the think row "<think>ход" comes out as
  // reasoning, and "</think> Ответ" as the delta "Ответ" without its leading blank.
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool is_service;
    std::vector<StreamEvent> events;
    std::vector<std::string> sent;
    bool final_sent;
    bool login_expired;
  };
  const Case cases[] = {
      {"a short key stored with blanks is masked by its trimmed form",
       " abcde ",
       false,
       {ev::Error{"ключ abcde не подошёл: abcde"}},
       {R"({"type":"error","message":"ключ *** не подошёл: ***"})"},
       true,
       false},
      {"reasoning in think tags leaves the text",
       std::nullopt,
       false,
       {ev::Delta{"<think>ход"}, ev::Delta{"</think> Ответ"}, ev::Done{"stop"}},
       {R"({"type":"reasoning","text":"ход"})", R"({"type":"delta","text":"Ответ"})",
        R"({"type":"done","stopReason":"stop"})"},
       true,
       false},
      {"no final event yet", "key-123456", false, {ev::Delta{"часть"}}, {R"({"type":"delta","text":"часть"})"}, false,
       false},
      {"the service's 401",
       std::nullopt,
       true,
       {ev::Error{"Провайдер ответил ошибкой 401: unauthorized"}},
       {R"j({"type":"error","message":"Вход в Вельмо истёк — войдите снова (внизу слева)"})j"},
       true,
       true},
      {"another refusal of the service keeps its words",
       std::nullopt,
       true,
       {ev::Error{"Провайдер ответил ошибкой 429: лимит исчерпан"}},
       {R"({"type":"error","message":"лимит исчерпан"})"},
       true,
       false},
      {"a provider's 401 stays as it is",
       std::nullopt,
       false,
       {ev::Error{"Провайдер ответил ошибкой 401: ключ не подошёл"}},
       {R"({"type":"error","message":"Провайдер ответил ошибкой 401: ключ не подошёл"})"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder, channel and state are made anew for each row, since an open think tag, the final
    // mark or an expired login would otherwise leak into the next one.
    auto recorder = std::make_shared<ChannelRecorder>();
    auto channel = std::make_shared<LlmRunChannel>(desktop::PageChannel(recorder, "1"));
    LlmSinkState state = llm_sink_state(c.key, c.is_service, channel);
    // True means the channel took the message, so it is expected after Error and Done as well.
    for (const StreamEvent& event : c.events) EXPECT_TRUE(send_llm_event(state, event));
    EXPECT_EQ(recorder->sent, c.sent);
    EXPECT_EQ(channel->final_sent, c.final_sent);
    // Set only in the row where a 401 comes from the service; the same code from a provider leaves
    // it false and keeps its wording.
    EXPECT_EQ(state.login_expired, c.login_expired);
  }
}

TEST(SendLlmEvent, AClosedChannelStopsTheRequest) {
  auto recorder = std::make_shared<ChannelRecorder>();
  auto channel = std::make_shared<LlmRunChannel>(desktop::PageChannel(recorder, "1"));
  LlmSinkState state = llm_sink_state(std::nullopt, false, channel);
  EXPECT_TRUE(send_llm_event(state, ev::Delta{"Привет, мир"}));
  recorder->open = false;
  // The refused "!" must neither be recorded nor pass as sent: false is the caller's signal to
  // stop the request.
  EXPECT_FALSE(send_llm_event(state, ev::Delta{"!"}));
  EXPECT_EQ(recorder->sent, std::vector<std::string>{R"({"type":"delta","text":"Привет, мир"})"});
}

TEST(CollectReplyText, KeepsTheVisibleTextAndTheLastError) {
  ReplyCollector collector = reply_collector("secret-key");
  // The closing tag has no opening one, so the text before it counts as reasoning and is dropped
  // together with the line break after the tag. Reasoning, Usage and Done add neither text nor an
  // error.
  for (StreamEvent event : std::vector<StreamEvent>{ev::Delta{"Думаю о названии"}, ev::Delta{"</think>\n**Тест**"},
                                                   ev::Reasoning{"r"}, ev::Usage{1, 2}, ev::Done{"stop"}})
    collect_reply_text(collector, std::move(event));
  EXPECT_EQ(collector.text, "**Тест**");
  EXPECT_EQ(collector.error, std::nullopt);

  collect_reply_text(collector, ev::Error{"первая"});
  collect_reply_text(collector, ev::Error{"ключ secret-key отклонён"});
  // The later error replaces "первая", and the key given to reply_collector is masked in it.
  EXPECT_EQ(collector.error, "ключ *** отклонён");
}

}  // namespace
}  // namespace reply_sinks_tests
}  // namespace velmo

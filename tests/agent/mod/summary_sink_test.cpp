// The sink of a compaction request: the summary text, the stop reason, the error with the key
// masked, the service's login and the token counts of the run's reply.
#include "agent/mod/summary_sink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace summary_sink_test {
namespace {

using namespace velmo;

// Feeds stream events one by one into accumulate_summary_event, then looks at two places: the
// SummaryState, which gathers text, stop reason, error and login flag, and the LiveReply behind
// its lock, which takes the token counts. The first test plays a whole stream, the second a lone
// error for each kind of key and provider.
TEST(AccumulateSummaryEvent, CollectsTextStopReasonAndCounts) {
  Guarded<LiveReply> live;
  live.lock()->context = 900;
  SummaryState state(live, std::string("  key  "), false);
  const StreamEvent events[] = {
      ev::Delta{"<think>план</think>"}, ev::Delta{"Резюме: "}, ev::Usage{10, 2}, ev::Delta{"тесты abc"},
      ev::Recast{"abc"},          ev::Signature{"sig"},   ev::Usage{5, 3}, ev::Done{"max_tokens"},
  };
  for (const StreamEvent& event : events) accumulate_summary_event(state, event);

  // The think block leaves no trace, and the recast takes the trailing "abc" back out of the text,
  // so "тесты abc" ends as "тесты ".
  EXPECT_EQ(state.text, "Резюме: тесты ");
  EXPECT_EQ(state.stop_reason, "max_tokens");
  EXPECT_EQ(state.error, std::nullopt);
  const LiveReply reply = *live.lock();
  // Usage events add up instead of replacing each other: 10 + 5 in, 2 + 3 out.
  EXPECT_EQ(reply.input, 15u);
  EXPECT_EQ(reply.output, 5u);
  EXPECT_EQ(reply.context, 900u) << "the context count is left alone";
  EXPECT_TRUE(reply.blocks.empty());
}

TEST(AccumulateSummaryEvent, MasksTheKeyAndRewordsTheServicesErrors) {
  struct Case {
    const char* key;
    bool is_service;
    std::string message;
    std::string error;
    bool login_expired;
  };
  const Case cases[] = {
      {"abc", false, "ключ abc отклонён", "ключ *** отклонён", false},
      {"   ", false, "ключ    отклонён", "ключ    отклонён", false},
      {nullptr, true, "Провайдер ответил ошибкой 401: нет входа",
       "Вход в Вельмо истёк — войдите снова (внизу слева)", true},
      {nullptr, true, "Провайдер ответил ошибкой 429: подождите", "подождите", false},
      {nullptr, false, "Провайдер ответил ошибкой 401: нет входа", "Провайдер ответил ошибкой 401: нет входа", false},
  };
  for (const Case& c : cases) {
    Guarded<LiveReply> live;
    // A key of three spaces must count as no key, or the run of spaces in the second message would
    // be masked.
    SummaryState state(live, c.key ? std::optional<std::string>(c.key) : std::nullopt, c.is_service);
    accumulate_summary_event(state, ev::Error{c.message});
    EXPECT_EQ(state.error, c.error) << c.message;
    EXPECT_EQ(state.login_expired, c.login_expired) << c.message;
  }
}

}  // namespace
}  // namespace summary_sink_test

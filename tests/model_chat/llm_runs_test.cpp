// llm_chat runs in the program: registration, replacement, llm_cancel and the one closing event
// of each run, with a stand-in run body that streams from a fake provider through the request
// procedure; and the sign-out after the service refused the session.
#include "model_chat/llm_runs.hpp"

#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "model_chat/reply_sinks.hpp"
#include "model_chat/resolve_provider.hpp"
#include "session/session.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace velmo {
namespace llm_runs_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::FakeProvider;

// A channel whose messages the test can wait for.
class ChannelLog : public desktop::PageChannelSink {
 public:
  // Runs on the sender's thread while the test may be waiting, so the list is changed under the
  // lock.
  bool send_text(const std::string&, std::string message_json) override {
    std::lock_guard lock(m_mutex);
    m_sent.push_back(std::move(message_json));
    m_changed.notify_all();
    return true;
  }

  // The messages once there are `count` of them (or after 10 s, whatever came).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    // The condition is tested before the first sleep, so earlier messages count and a count of 0
    // returns at once. The whole list is returned, so a message too many also fails a comparison.
    m_changed.wait_for(lock, 10s, [&] { return m_sent.size() >= count; });
    return m_sent;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_sent;
};

// `log` has to stay in front of `run`: members are initialised in the order of declaration, and
// the channel in `run` is built from `log`.
struct Channel {
  std::shared_ptr<ChannelLog> log = std::make_shared<ChannelLog>();
  std::shared_ptr<LlmRunChannel> run = std::make_shared<LlmRunChannel>(desktop::PageChannel(log, "on-event"));
};

const std::string kDelta = R"({"type":"delta","text":"Привет"})";
const std::string kCancelled = R"({"type":"done","stopReason":"cancelled"})";

// Carries no finish reason, so a run that got just this piece is still open.
std::string first_piece() { return "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n"; }

// An openai provider with neither key nor login token; value() throws if the base cannot be
// parsed.
ResolvedProvider provider_at(const std::string& base) {
  return ResolvedProvider{.address = parse_url(base).value(),
                          .format = ProviderFormat::openai,
                          .complete = false,
                          .key = std::nullopt,
                          .headers = {},
                          .login_token = std::nullopt};
}

// What an llm_chat run does once its provider and body are ready: the request through the
// channel's sink, then the steps after it. `before_after` runs between the two.
Status stand_in_run(const desktop::AppHandle& app, const ResolvedProvider& provider, bool is_service,
                    const std::shared_ptr<LlmRunChannel>& channel, std::stop_token stop,
                    const std::function<void()>& before_after = {}) {
  json body = {{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Привет"}}}}};
  // Shared by the event callback and after_llm_request, which closes the channel itself when no
  // final event went through the sink. The callback holds it by reference, so it must live until
  // the request is over.
  LlmSinkState sink = llm_sink_state(provider.key, is_service, channel);
  ModelRequest request = model_request(
      app.state<ProviderHttp>(), provider, body,
      [&](StreamEvent&& event) { return send_llm_event(sink, std::move(event)); },
      app.state_or_default<ModelRequestTimings>());
  send_model_request(request, stop);
  // The gap in which ServiceRunTest swaps the login, after the refusal and before the sign-out.
  if (before_after) before_after();
  after_llm_request(app, sink, provider.login_token);
  return {};
}

class LlmRunsTest : public testing::AccountTest {
 protected:
  void SetUp() override { start(); }

  LlmRuns& runs() { return app().state<LlmRuns>(); }

  // Starts a stand-in run against `provider` under `id`.
  std::uint64_t start_run(const std::string& id, FakeProvider& provider, const Channel& channel) {
    // The task captures copies, and takes the base address here and not on its own thread, because
    // it goes on after this method has returned.
    auto task = rt::spawn("llm-run-test", [app = app(), base = provider.base(), out = channel.run](std::stop_token stop) {
      return stand_in_run(app, provider_at(base), false, out, stop);
    });
    // The generation tells two runs under one id apart.
    return start_llm_run(app().shared_state<LlmRuns>(), id, std::move(task), channel.run);
  }

  // An unknown id gets the same answer, so this does not show that a run was stopped; the tests
  // read that from the channel.
  void cancel(const std::string& id) {
    auto answer = call("llm_cancel", {{"requestId", id}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
  }
};

TEST_F(LlmRunsTest, CancelMidStreamClosesWithCancelledAndRemovesTheRun) {
  FakeProvider provider({Answer{.pieces = {first_piece()}, .end = Answer::End::hold}});
  Channel channel;
  start_run("r1", provider, channel);
  // Makes sure that the stream is open and has given a piece before the cancel.
  EXPECT_EQ(channel.log->wait_for(1), std::vector{kDelta});
  EXPECT_TRUE(runs().runs().generation("r1"));
  cancel("r1");
  EXPECT_EQ(channel.log->wait_for(2), (std::vector{kDelta, kCancelled}));
  EXPECT_FALSE(runs().runs().generation("r1"));
}

TEST_F(LlmRunsTest, ASecondCallUnderTheIdReplacesTheFirst) {
  FakeProvider provider({Answer{.pieces = {first_piece()}, .end = Answer::End::hold}});
  Channel first, second;
  const std::uint64_t first_generation = start_run("r", provider, first);
  EXPECT_EQ(first.log->wait_for(1), std::vector{kDelta});
  const std::uint64_t second_generation = start_run("r", provider, second);
  EXPECT_NE(first_generation, second_generation);
  EXPECT_EQ(first.log->wait_for(2), (std::vector{kDelta, kCancelled}));
  // The first run's end left the second one's entry alone.
  EXPECT_EQ(second.log->wait_for(1), std::vector{kDelta});
  EXPECT_EQ(runs().runs().generation("r"), second_generation);

  cancel("r");
  EXPECT_EQ(second.log->wait_for(2), (std::vector{kDelta, kCancelled}));
}

TEST_F(LlmRunsTest, AnUnknownIdIsAnsweredWithNull) {
  cancel("nobody");
  EXPECT_TRUE(runs().runs().empty());
}

TEST_F(LlmRunsTest, EachRunEndsWithExactlyOneClosingEvent) {
  // Text and finish reason share one chunk here, which still has to give two events: the delta,
  // then the done.
  FakeProvider provider({testing::stream("data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"},"
                                         "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n")});
  const desktop::AppHandle app = this->app();
  const ResolvedProvider answered = provider_at(provider.base());
  struct Case {
    const char* name;
    // Stands for the run's body. It may return, fail with a text or throw, and each way out has
    // its row below.
    std::function<Status(std::stop_token, const std::shared_ptr<LlmRunChannel>&)> run;
    std::optional<std::size_t> cancel_after;  // cancelled once the channel has that many messages
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"the run's own final event",
       [&](std::stop_token stop, const auto& out) { return stand_in_run(app, answered, false, out, stop); },
       std::nullopt,
       {kDelta, R"({"type":"done","stopReason":"stop"})"}},
      {"a cancel after the final event adds nothing",
       [&](std::stop_token stop, const auto& out) -> Status {
         TRY(stand_in_run(app, answered, false, out, stop));
         // Keeps the run alive after its final event so that the cancel finds it. sleep_for
         // returns false when the stop comes, and the body then leaves with rt::Cancelled.
         if (!rt::sleep_for(30s, stop)) throw rt::Cancelled{};
         return {};
       },
       2,
       {kDelta, R"({"type":"done","stopReason":"stop"})"}},
      {"a request that sent no final event: Done without a stop reason",
       [&](std::stop_token, const auto& out) -> Status {
         // Nothing goes through this sink, so the closing event has to come from
         // after_llm_request.
         LlmSinkState sink = llm_sink_state(std::nullopt, false, out);
         after_llm_request(app, sink, std::nullopt);
         return {};
       },
       std::nullopt,
       {R"({"type":"done","stopReason":null})"}},
      {"the run's error text",
       [](std::stop_token, const auto&) -> Status { return fail("провайдер не найден — возможно, его удалили"); },
       std::nullopt,
       {R"({"type":"error","message":"провайдер не найден — возможно, его удалили"})"}},
      {"an unexpected failure",
       [](std::stop_token, const auto&) -> Status { throw std::runtime_error("boom"); },
       std::nullopt,
       {R"({"type":"error","message":"ответ прервался: boom"})"}},
      {"a cancel before any event",
       [](std::stop_token stop, const auto&) -> Status {
         // Sends nothing and waits for the stop, so the cancelled event has to come from the steps
         // around the body.
         if (!rt::sleep_for(30s, stop)) throw rt::Cancelled{};
         return {};
       },
       0,
       {kCancelled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    auto task = rt::spawn("llm-run-test", [&c, out = channel.run](std::stop_token stop) { return c.run(stop, out); });
    // Registered by hand and not through start_llm_run, so that the test itself calls
    // finish_llm_run and can check the empty list right after it.
    const std::uint64_t generation = runs().runs().start("id", task);
    if (c.cancel_after) {
      // For 2 this waits until the final event is out; for 0 it returns at once and the cancel
      // comes before any message.
      channel.log->wait_for(*c.cancel_after);
      llm_cancel(runs(), "id");
    }
    // join() is evaluated first, so the body has ended before its result is turned into a closing
    // event. A returned error keeps its text, while the thrown "boom" comes out as "ответ
    // прервался: boom".
    finish_llm_run(runs(), "id", generation, task.join(), *channel.run);
    // finish_llm_run has returned, so a second closing event from it would already be in the list
    // and break the comparison.
    EXPECT_EQ(channel.log->wait_for(c.sent.size()), c.sent);
    EXPECT_TRUE(runs().runs().empty());
  }
}

// Has no SetUp that starts the program, because the test starts it anew for each case.
class ServiceRunTest : public testing::AccountTest {};

TEST_F(ServiceRunTest, ARefusedSessionSignsOutOnlyTheLoginTheRequestCarried) {
  struct Case {
    const char* name;
    bool login_changes;
  };
  for (const Case& c : {Case{"the same login", false}, Case{"a newer login meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    start(std::string(kStoredToken));
    service.set_answer(testing::FakeService::Endpoint::other, testing::FakeAnswer::json(401, {{"error", "unauthorized"}}));
    // Resolved before the login can change, so the provider keeps the old token. after_llm_request
    // gets that token and can tell whether the stored login is still the one that was refused.
    auto resolved = resolve_provider(app(), velmo_provider_id);
    ASSERT_TRUE(resolved) << resolved.error();
    const std::string newer = "newer-session-token-0123456789";
    Channel channel;
    // The empty stop token cannot be triggered, so this run ends by itself. The swap falls between
    // the refused request and the sign-out, and the newer login has to survive it.
    ASSERT_TRUE(stand_in_run(app(), *resolved, true, channel.run, {}, [&] {
      if (c.login_changes) set_login(app().state<Session>(), app(), newer, json{{"id", "user-1"}});
    }));
    // The page gets the same error in both cases, even when a newer login is already stored.
    EXPECT_EQ(channel.log->wait_for(1),
              std::vector<std::string>{
                  R"j({"type":"error","message":"Вход в Вельмо истёк — войдите снова (внизу слева)"})j"});
    auto request = service.last_request_to("/api/app/messages");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Cookie"), "qvx_session=" + std::string(kStoredToken));
    EXPECT_EQ(request->header("Origin"), service.site());
    EXPECT_EQ(request->header("anthropic-version"), "2023-06-01");
    program->settle();
    if (c.login_changes) {
      // Must hold before the next line reads through the result.
      ASSERT_TRUE(stored_login());
      EXPECT_EQ(stored_login()->token, newer);
    } else {
      EXPECT_FALSE(stored_login());
      EXPECT_EQ(auth_changes().back(), (json{{"signedIn", false}, {"user", nullptr}, {"offline", false}}));
    }
    // Drops this program before the next case calls start() again.
    program = nullptr;
  }
}

}  // namespace
}  // namespace llm_runs_tests
}  // namespace velmo

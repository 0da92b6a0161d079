/*
 * Follows a message's server-sent events from a fake site to a channel of the page. A stream
 * passes on each event whose data is JSON until one of type "done", and its call answers only when
 * the stream ends. Dropped connections and server errors are tried again a limited number of
 * times, while refusals such as 401 or 403 end the stream at once with an error. The program keeps
 * its open streams by message id, so a newer stream or a close call for the same id ends the older
 * one quietly.
 */
#include "api/event_streams.hpp"

#include "support/account_fixture.hpp"

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using Endpoint = testing::FakeService::Endpoint;

FakeAnswer events(std::string body, bool cut_short = false) {
  return FakeAnswer{.status = 200, .body = std::move(body), .content_type = "text/event-stream", .cut_short = cut_short};
}

std::string sse(const json& value) { return "data: " + value.dump() + "\n\n"; }

class EventStreamTest : public testing::AccountTest {
 protected:
  // Hides the base fixture's start() to add a default login and short waits. The timings can be
  // set only once the program runs, since app() belongs to it, and must be in place before a
  // stream is opened. With waits of at most 20 ms, 40 of them take no more than 0.8 seconds.
  void start(std::optional<std::string> token = std::string(kStoredToken)) {
    AccountTest::start(std::move(token));
    app().manage<EventStreamTimings>(EventStreamTimings{.step = 5ms, .longest = 20ms, .attempts = 40});
  }

  // Starts api_events with its own channel; the call's answer comes later.
  desktop::headless::PendingAnswer open(const std::string& id, const std::string& channel) {
    return page().call("api_events", {{"messageId", id}, {"onEvent", desktop::channel_ref(channel)}});
  }

  desktop::Answer finish(const desktop::headless::PendingAnswer& pending) {
    // On a timeout the check fails, and a made-up failed answer is returned so that the caller
    // does not read an empty optional.
    auto answer = pending.wait(30s);
    EXPECT_TRUE(answer);
    return answer.value_or(desktop::Answer{false, "no answer"});
  }
};

TEST_F(EventStreamTest, EventsUpToDoneReachTheChannel) {
  start();
  const json snapshot = {{"type", "snapshot"}, {"data", {{"status", "running"}}}};
  const json status = {{"type", "status"}, {"data", "thinking"}};
  const json done = {{"type", "done"}, {"data", {{"text", "готово"}}}};
  // Data that is not JSON is skipped without ending the stream, the "event" and "id" fields do not
  // change what is passed on, and nothing after "done" is delivered.
  service.set_event_answers(
      {events(sse(snapshot) + "data: not json\n\n" + "event: x\nid: 7\n" + sse(status) + sse(done) + sse({{"type", "late"}}))});
  auto answer = finish(open("m1", "events"));
  EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value;
  EXPECT_EQ(page().channel("events"), (std::vector<json>{snapshot, status, done}));
  auto sent = service.last_request_to("/api/messages/m1/events");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Accept"), "text/event-stream");
  EXPECT_EQ(sent->header("Cookie"), "qvx_session=" + std::string(kStoredToken));
  // A finished stream must take itself off the list of open ones.
  EXPECT_TRUE(app().state<Api>().streams().empty());
}

TEST_F(EventStreamTest, ADroppedConnectionIsReopenedWithAnEmptyBuffer) {
  start();
  // The connection breaks in the middle of an event, the next try gets a 503, and the third starts
  // with the rest of that event. Had the buffer been kept, "sta" and "tus" would join into a valid
  // status event with n = 9 and reach the channel.
  service.set_event_answers({events(sse({{"type", "status"}, {"n", 1}}) + "data: {\"type\":\"sta", true),
                             FakeAnswer{.status = 503, .body = "busy"},
                             events("tus\",\"n\":9}\n\n" + sse({{"type", "done"}}))});
  auto answer = finish(open("m2", "events"));
  EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value;
  // The cut event's head was dropped, so its tail on the next connection is not JSON and is skipped.
  EXPECT_EQ(page().channel("events"), (std::vector<json>{{{"type", "status"}, {"n", 1}}, {{"type", "done"}}}));
  EXPECT_EQ(service.requests_to("/api/messages/m2/events").size(), 3u);
}

TEST_F(EventStreamTest, ANewerStreamStopsTheOlderAndCloseStopsIt) {
  start();
  service.stall(Endpoint::events);
  auto first = open("m3", "first");
  // The first request must have arrived before the second stream is opened; otherwise it might be
  // stopped before it had connected at all.
  ASSERT_TRUE(service.wait_for_requests("/api/messages/m3/events", 1));
  auto second = open("m3", "second");
  // Being replaced is not an error: the older call answers with null.
  auto stopped = finish(first);
  EXPECT_TRUE(stopped.ok && stopped.value.is_null()) << stopped.value;
  ASSERT_TRUE(service.wait_for_requests("/api/messages/m3/events", 2));
  // Both streams share one id, so the older one must not take the newer one's entry with it when
  // it ends.
  EXPECT_FALSE(app().state<Api>().streams().empty());

  // Closing an id that has no stream succeeds and leaves the stream of m3 alone.
  auto none = call("api_events_close", {{"messageId", "other"}});
  EXPECT_TRUE(none.ok && none.value.is_null());
  EXPECT_TRUE(call("api_events_close", {{"messageId", "m3"}}).ok);
  auto closed = finish(second);
  EXPECT_TRUE(closed.ok && closed.value.is_null()) << closed.value;
  EXPECT_TRUE(app().state<Api>().streams().empty());
  EXPECT_TRUE(page().channel("first").empty() && page().channel("second").empty());
}

TEST_F(EventStreamTest, EndsWithTheirErrors) {
  struct Case {
    const char* name;
    std::string id;
    FakeAnswer answer;
    std::string error;
    bool signed_in_after;
  };
  // Statuses 401, 403 and 410 are final, with the site's own text where the body has one. A 502 is
  // tried again until the attempts run out, and then reads as a lost connection. Only the 401
  // removes the login.
  const Case cases[] = {
      {"signed out by the service", "m4", FakeAnswer{.status = 401, .body = "{}"}, "нужно войти", false},
      {"refused", "m5", FakeAnswer::json(403, {{"error", "чужое сообщение"}}), "чужое сообщение", true},
      {"not json", "m6", FakeAnswer{.status = 410, .body = "gone"}, "сайт ответил ошибкой 410", true},
      {"never there", "m7", FakeAnswer{.status = 502, .body = "bad gateway"}, "нет связи с сайтом", true},
  };
  for (const auto& c : cases) {
    program = nullptr;
    start();
    service.set_event_answers({c.answer});
    auto answer = finish(open(c.id, "events"));
    EXPECT_EQ(answer.value, c.error) << c.name;
    EXPECT_EQ(stored_login().has_value(), c.signed_in_after) << c.name;
  }
  // One first request and 40 further attempts make 41.
  EXPECT_EQ(service.requests_to("/api/messages/m7/events").size(), 41u);

  program = nullptr;
  start(std::nullopt);
  EXPECT_EQ(finish(open("m8", "events")).value, "не выполнен вход");
}

TEST_F(EventStreamTest, TheMessageIdStaysOneSegment) {
  start();
  service.set_event_answers({events(sse({{"type", "done"}}))});
  EXPECT_TRUE(finish(open("a/b c", "events")).ok);
  ASSERT_FALSE(service.requests().empty());
  // The slash and the space are percent-encoded. A bare slash would split the id into two segments
  // and address another path.
  EXPECT_EQ(service.requests().back().target, "/api/messages/a%2Fb%20c/events");
}

}  // namespace
}  // namespace velmo

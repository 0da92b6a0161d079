// The service's event streams.
#include "api/event_streams.hpp"

#include "api/api_request.hpp"
#include "common/read_json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/invoke.hpp"
#include "runtime/wait.hpp"
#include "session/session.hpp"
#include "site/site.hpp"
#include "sse/sse.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmo {

namespace {

// A stream may stay quiet a while between events; a longer silence counts as a dropped
// connection and is reconnected.
constexpr auto kQuietLimit = std::chrono::minutes(5);

// Every byte but ASCII letters and digits as "%XX", so that the id stays one path segment.
std::string encode_segment(std::string_view text) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, so they format as two hex digits: "a/b"
  // becomes "a%2Fb" and "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Lives for one connection and borrows the channel, which must outlive it.
struct Relay {
  const desktop::PageChannel& channel;
  bool finished = false;

  // Sends each JSON event; the "done" event, or a channel that is gone, finishes the stream.
  void event(std::string_view data) {
    // One chunk can carry several events, so events that follow the finishing one in the same
    // chunk are dropped here.
    if (finished) return;
    auto value = read_json(data, JsonLimits{.max_bytes = data.size()});
    // Data that is not JSON is skipped and the stream goes on.
    if (!value) return;
    if (!channel.send(value->value)) {
      finished = true;
      return;
    }
    const auto& sent = value->value;
    // Tested after sending, so the interface receives the "done" event too.
    finished = sent.is_object() && sent.contains("type") && sent["type"] == "done";
  }
};

}  // namespace

Result<std::nullptr_t> stream_message_events(const desktop::AppHandle& app, const std::string& message_id,
                                             const desktop::PageChannel& on_event, std::stop_token stop) {
  const Api& api = app.state<Api>();
  const EventStreamTimings timings = app.state_or_default<EventStreamTimings>();
  auto url = api_url(api.site_url(), fmt::format("/api/messages/{}/events", encode_segment(message_id)));
  if (!url) return fail("недопустимый id сообщения");

  std::uint32_t attempt = 0;
  while (!stop.stop_requested()) {
    // Read anew for each connection, so a logout or a new login during a wait takes effect on the
    // next attempt.
    auto token = session_token(app.state<Session>());
    if (!token) return fail("не выполнен вход");
    http::Request request;
    request.url = url->text;
    request.headers = api_headers(api.site_url(), "GET", token);
    for (auto& header : request.headers)
      if (header.name == "Accept") header.value = "text/event-stream";
    request.wait_timeout = kQuietLimit;
    request.body_limit = http::kNoBodyLimit;

    auto response = api.client().open(std::move(request), stop);
    if (response) {
      int status = response->head().status;
      // Handled apart from the other 4xx answers because it also ends the login; neither is
      // retried.
      if (status == 401) {
        clear_login_if_current(app.state<Session>(), app, *token);
        return fail("нужно войти");
      }
      if (status >= 200 && status <= 299) {
        // A fresh reader per connection keeps half an event from a dropped connection from being
        // joined to the next one's text.
        SseReader reader;
        Relay relay{on_event};
        // A read error ends the loop here and the end of the body ends it at the break below; both
        // lead to a reconnect unless "done" was seen.
        while (auto chunk = response->next_chunk()) {
          if (!*chunk) break;
          // Received bytes prove that the connection worked, so the count covers only failures in
          // a row.
          attempt = 0;
          sse_feed(reader, **chunk, [&](std::string_view data, std::optional<std::string_view>) { relay.event(data); });
          if (relay.finished) return nullptr;
        }
      } else if (status >= 400 && status <= 499) {
        // A 4xx is final, while statuses such as 500 fall through to the retry. An unreadable body
        // leaves `answer` null, which gives the general error text.
        auto body = response->read_all();
        nlohmann::json answer = nullptr;
        if (body) {
          if (auto read = read_json(*body, JsonLimits{.max_bytes = body->size()})) answer = std::move(read->value);
        }
        return fail(site_error_text(answer, status));
      }
    }
    // Checked before counting, so a requested stop returns null and not a connection error.
    if (stop.stop_requested()) break;
    if (++attempt > timings.attempts) return fail("нет связи с сайтом");
    // With the default timings the first wait is 2 s, the second 4 s and the seventh 14 s; the
    // eighth would be 16 s and is cut to 15 s. The 41st failure in a row gives up.
    auto wait = std::min(timings.step * attempt, timings.longest);
    if (!rt::sleep_for(wait, stop)) break;
  }
  return nullptr;
}

Result<std::nullptr_t> api_events(const desktop::AppHandle& app, const std::string& message_id,
                                  const desktop::PageChannel& on_event) {
  RunRegistry& streams = app.state<Api>().streams();
  std::stop_source stop;
  // The generation tells this run from a newer one started under the same message id, so `finish`
  // must get the value that `start` returned.
  auto generation = streams.start(message_id, stop);
  auto outcome = stream_message_events(app, message_id, on_event, stop.get_token());
  streams.finish(message_id, generation);
  return outcome;
}

void api_events_close(Api& api, const std::string& message_id) { api.streams().cancel(message_id); }

}  // namespace velmo

// Sending a model request: attempts, back-off, parameter retries, and the answer read as one
// JSON object or as a stream of server-sent events.
#include "llm/model_request.hpp"

#include "common/unicode.hpp"
#include "llm/provider_error.hpp"
#include "llm/provider_http.hpp"
#include "llm/reply_blocks.hpp"
#include "providers/endpoints.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"
#include "sse/sse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

// Retries after failed connections and gateways' pages, together; and after rejected parameters.
constexpr int kMaxRetries = 3;
// Counted apart from kMaxRetries, so one request is posted at most 1 + 3 + 3 = 7 times.
constexpr int kMaxParameterRetries = 3;

// What one attempt came to.
enum class Attempt { done, again };

// A stop leaves by exception, so no Error event reaches the sink for it.
[[noreturn]] void stopped() { throw rt::Cancelled{}; }

// The token is checked as well as the error kind, so a failure that coincides with a stop is
// treated as the stop and not reported.
bool is_stop(const http::Error& error, const std::stop_token& stop) {
  return error.kind == http::ErrorKind::Cancelled || stop.stop_requested();
}

bool is_connect_failure(const http::Error& error) {
  return error.kind == http::ErrorKind::Connect || error.kind == http::ErrorKind::ConnectTimeout;
}

// The request body as sent; strings that are not UTF-8 are repaired rather than refused.
std::string body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A Content-Type of visible ASCII (blanks and tabs allowed) that begins with "application/json"
// once trimmed; anything else is read as a stream.
bool is_json_answer(const http::ResponseHead& head) {
  // "application/json; charset=utf-8" passes, because only the beginning is compared;
  // "text/event-stream" or a missing header selects the stream reader.
  const std::optional<std::string_view> type = head.header("Content-Type");
  if (!type) return false;
  for (unsigned char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  std::string_view trimmed = *type;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  return trimmed.starts_with("application/json");
}

// Carries one request through all its attempts. run() prepares headers, address and body text
// once, then attempt() posts them and either finishes or asks for another round. The retry
// counters live here so that their limits cover the whole request. The ModelRequest is held by
// reference and must outlive the run.
class RequestRun {
 public:
  RequestRun(ModelRequest& request, std::stop_token stop) : m_request(request), m_stop(std::move(stop)) {}

  void run() {
    auto headers = provider_headers(m_request.provider.address, m_request.provider.format, m_request.key);
    // Refused headers end the run with a single Error before anything is sent.
    if (!headers) return deliver(ev::Error{headers.error()});
    m_headers = std::move(*headers);
    m_headers.insert(m_headers.end(), m_request.provider.headers.begin(), m_request.provider.headers.end());
    m_headers.push_back({.name = "Accept", .value = "text/event-stream"});
    m_headers.push_back({.name = "Content-Type", .value = "application/json"});
    m_url = endpoint_url(m_request.provider.address, m_request.provider.format, m_request.provider.complete).text;
    m_body = body_text(m_request.body);
    // The body is empty because attempt() does all the work, including the waiting and changes
    // needed before the next round.
    while (attempt() == Attempt::again) {
    }
  }

 private:
  std::chrono::milliseconds limit() const { return m_request.timings.wait_limit; }

  // The sink's answer can be ignored here, since each event sent this way is the last one of the
  // run.
  void deliver(StreamEvent event) { m_request.sink(std::move(event)); }

  // Waits the back-off for the retries made so far and counts one more.
  void back_off() {
    // m_retries is the index before it is incremented, giving 2, 5 and 10 seconds by default.
    // Callers first check it against kMaxRetries, which keeps the index at 2 or below; raising
    // that limit needs a longer backoff array.
    if (!rt::sleep_for(m_request.timings.backoff[static_cast<std::size_t>(m_retries)], m_stop)) stopped();
    ++m_retries;
  }

  Attempt attempt() {
    // The members are not moved into the request, because a later attempt needs them again. The
    // client's body limit is switched off, so the readers below enforce their own.
    http::Request request{.method = "POST",
                          .url = m_url,
                          .headers = m_headers,
                          .body = m_body,
                          .wait_timeout = limit(),
                          .head_timeout = limit(),
                          .body_limit = http::kNoBodyLimit};
    auto opened = m_request.client.open(std::move(request), m_stop);
    if (!opened) return failed_before_head(opened.error());
    const int status = opened->head().status;
    if (status >= 200 && status <= 299) {
      if (is_json_answer(opened->head())) {
        read_json_answer(*opened);
      } else {
        read_stream(*opened);
      }
      // A success status is final even if reading fails later: events may already have reached the
      // sink, and another attempt would repeat them.
      return Attempt::done;
    }
    std::string text;
    std::optional<std::uint64_t> retry_after;
    // The header is read now because the response is moved away below.
    if (auto header = opened->head().header("Retry-After"))
      retry_after = retry_after_seconds(*header, std::chrono::system_clock::now());
    {
      http::Response response = std::move(*opened);  // its connection goes before any back-off
      text = read_error_body(response);
    }
    return refused(status, text, retry_after);
  }

  // The order matters: a stop throws first, a timeout is reported without a retry, and only
  // connection failures are tried again.
  Attempt failed_before_head(const http::Error& error) {
    if (is_stop(error, m_stop)) stopped();
    if (error.kind == http::ErrorKind::Timeout) {
      deliver(provider_not_responding());
      return Attempt::done;
    }
    if (is_connect_failure(error) && m_retries < kMaxRetries) {
      back_off();
      return Attempt::again;
    }
    std::string message = capitalize_first(describe_request_error(m_request.provider.address, error));
    // The first attempt is counted too, so three retries are reported as 4 attempts.
    if (m_retries > 0) message += fmt::format(" (попыток: {})", m_retries + 1);
    deliver(ev::Error{std::move(message)});
    return Attempt::done;
  }

  Attempt refused(int status, const std::string& text, std::optional<std::uint64_t> retry_after) {
    // Only an HTML page is taken for a gateway's answer; a 502 or 503 with any other body goes on
    // to be reported as an error.
    if ((status == 502 || status == 503) && looks_like_html(text) && m_retries < kMaxRetries) {
      back_off();
      return Attempt::again;
    }
    // The strip call comes last in the condition because it edits the request body. It runs only
    // for a fitting status with retries left, and a false result sends the refusal on to be
    // reported. There is no back-off, since the next body differs.
    if ((status == 400 || status == 422) && m_parameter_retries < kMaxParameterRetries &&
        strip_unsupported_params(m_request.reply.anthropic(), m_request.body, text)) {
      ++m_parameter_retries;
      // Attempts send the serialized text, so without this the next one would repeat the rejected
      // parameters.
      m_body = body_text(m_request.body);
      return Attempt::again;
    }
    // Clamping before the cast keeps an out-of-range status from wrapping into a different code.
    const auto code = static_cast<std::uint16_t>(std::clamp(status, 0, 0xFFFF));
    ProviderError error = provider_error_text(code, text, m_request.key);
    error.retry_after = retry_after;
    deliver(ev::Error{provider_status_message(error)});
    return Attempt::done;
  }

  // The rest of the body within the wait limit, at most `most` bytes.
  http::HttpResult<std::string> read_whole(http::Response& response, std::uint64_t most) {
    // One deadline covers the whole body, so a slow trickle of small chunks cannot extend the
    // wait.
    response.limit_until(Clock::now() + limit());
    std::string body;
    while (true) {
      auto chunk = response.next_chunk();
      if (!chunk) return std::unexpected(chunk.error());
      if (!*chunk) return body;
      // Comparing with the remaining room avoids overflow, and body.size() never exceeds `most`.
      // With a limit of 10 and 8 bytes held, a chunk of 3 is refused before it is appended.
      if ((*chunk)->size() > most - body.size())
        return std::unexpected(http::Error{http::ErrorKind::TooLarge, "response body too large", "response body too large"});
      body += **chunk;
    }
  }

  // An error answer's text; one that cannot be read, or not in time, counts as empty.
  std::string read_error_body(http::Response& response) {
    auto body = read_whole(response, m_request.client.settings().body_limit);
    if (body) return std::move(*body);
    if (is_stop(body.error(), m_stop)) stopped();
    return {};
  }

  void read_json_answer(http::Response& response) {
    // The smaller limit applies. An oversized answer is worded as reply_too_large only when
    // kReplyJsonMaxBytes was the limit reached; otherwise the client's own error is described.
    const std::uint64_t most = std::min<std::uint64_t>(m_request.client.settings().body_limit, kReplyJsonMaxBytes);
    auto body = read_whole(response, most);
    if (!body) {
      if (is_stop(body.error(), m_stop)) stopped();
      if (body.error().kind == http::ErrorKind::Timeout) return deliver(provider_not_responding());
      if (body.error().kind == http::ErrorKind::TooLarge && most == kReplyJsonMaxBytes)
        return deliver(reply_too_large());
      return deliver(ev::Error{capitalize_first(describe_request_error(m_request.provider.address, body.error()))});
    }
    for (StreamEvent& event : parse_whole_reply(m_request.reply, *body))
      if (!m_request.sink(std::move(event))) return;
  }

  // Feeds chunks to the SSE reader, which calls `visit` for events; parse_stream_event updates the
  // reply state and hands its results to `pass`. Unlike a whole body, no overall deadline is set,
  // so a long answer may continue as long as its pieces keep arriving.
  void read_stream(http::Response& response) {
    ReplyState& reply = m_request.reply;
    SseReader reader;
    bool go_on = true;
    auto pass = [&](StreamEvent&& event) {
      // Once the sink returns false, go_on stays false, so the remaining events of the same chunk
      // are not delivered either.
      if (go_on) go_on = m_request.sink(std::move(event));
    };
    auto visit = [&](std::string_view data, std::optional<std::string_view> name) {
      if (go_on && !reply.finished()) parse_stream_event(reply, data, name, pass);
    };
    while (true) {
      auto chunk = response.next_chunk();
      if (!chunk) {
        const http::Error& error = chunk.error();
        if (is_stop(error, m_stop)) stopped();
        if (error.kind == http::ErrorKind::Timeout) return deliver(provider_not_responding());
        // Leaving the loop here still runs the finishing steps below, so a connection lost after
        // the stop reason completes the reply normally.
        if (reply.stop_reason()) break;  // the end was announced: the body counts as ended
        return deliver(ev::Error{
            fmt::format("Ответ оборвался: {}", describe_request_error(m_request.provider.address, error))});
      }
      if (!*chunk) break;
      sse_feed(reader, **chunk, visit);
      // A finished reply or a sink that wants no more returns directly, skipping finish_stream so
      // that nothing follows the last event.
      if (!go_on || reply.finished()) return;
      // An event still unfinished past the limit would be refused once whole: it is refused now,
      // before more of it is held.
      if (reader.buffer.size() > kReplyJsonMaxBytes) return deliver(reply_too_large());
    }
    // The reader is flushed first, so that a last event left in its buffer reaches the reply state
    // before finish_stream closes it.
    sse_finish(reader, visit);
    for (StreamEvent& event : finish_stream(reply)) pass(std::move(event));
  }

  ModelRequest& m_request;
  std::stop_token m_stop;
  std::vector<http::Header> m_headers;
  std::string m_url;
  std::string m_body;
  int m_retries = 0;
  int m_parameter_retries = 0;
};

}  // namespace

// The body is kept by reference, so the caller's JSON must outlive the request and shows any
// parameters removed by a retry.
ModelRequest model_request(const ProviderHttp& http, ResolvedProvider provider, nlohmann::json& body, ModelSink sink,
                           ModelRequestTimings timings) {
  // Client, key and reply state are all taken from `provider` before it is moved into the result;
  // reading them afterwards would use a moved-from object.
  http::Client client = provider_client(http, provider.address);
  std::optional<std::string> key = provider.key;
  ReplyState reply(provider.format);
  return ModelRequest{.client = std::move(client),
                      .provider = std::move(provider),
                      .body = body,
                      .key = std::move(key),
                      .timings = timings,
                      .reply = std::move(reply),
                      .sink = std::move(sink)};
}

void send_model_request(ModelRequest& request, std::stop_token stop) { RequestRun(request, std::move(stop)).run(); }

StreamEvent provider_not_responding() { return ev::Error{"Провайдер не отвечает"}; }

}  // namespace velmo

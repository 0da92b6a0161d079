// Sending model requests against fake providers: retries and their waits, parameter retries,
// the answer's content type, broken and silent streams, stops, and keys kept out of errors.
#include "llm/model_request.hpp"

#include "llm/provider_http.hpp"
#include "runtime/task.hpp"
#include "support/fake_provider.hpp"
#include "support/raw_http.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmo {
namespace model_request_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::Answer;
using testing::FakeProvider;
using testing::json_answer;
using testing::page;
using testing::stream;

// Sends model requests over real loopback connections and compares the resulting events, as JSON
// texts, with fixtures or built errors. Most tests script a FakeProvider with a list of answers,
// call send() and then look at the events, the requests received and their times. RawPeer and
// RefusingPort stand in where the bytes or the connection itself must be wrong. One ProviderHttp
// is shared by the tests, while each request has its own body, which send_model_request may
// change. Waits are shortened so that retries and silence can be tested in milliseconds.
std::string reply_fixture(const std::string& name) {
  std::ifstream in(testing::source_dir() / "tests/llm/replies" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One event per line, in the exact text that send() returns, so key order matters in the fixtures.
std::vector<std::string> fixture_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(reply_fixture(name));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The back-off scaled down a hundred times.
ModelRequestTimings short_timings(std::chrono::milliseconds wait_limit = 10s) {
  // Three waits allow four attempts and add up to 170 ms. The default limit of 10 s leaves room
  // for slow machines; the silence test passes a smaller one.
  return ModelRequestTimings{.backoff = {20ms, 50ms, 100ms}, .wait_limit = wait_limit};
}

const ProviderHttp& provider_http() {
  // Built on first use and kept until the program ends, so a later test also shows that an earlier
  // failure left the clients usable.
  static const std::shared_ptr<ProviderHttp> http = make_provider_http("test").value();
  return *http;
}

ResolvedProvider provider_at(const std::string& base, ProviderFormat format, std::optional<std::string> key = {}) {
  return ResolvedProvider{.address = parse_url(base).value(),
                          .format = format,
                          .complete = false,
                          .key = std::move(key),
                          .headers = {},
                          .login_token = std::nullopt};
}

// Sends the request and gives the events as their JSON texts.
std::vector<std::string> send(const ResolvedProvider& provider, json& body,
                              ModelRequestTimings timings = short_timings(), std::stop_token stop = {}) {
  // The request runs on the calling thread and its events are complete when send_model_request
  // returns, so the vector needs no lock.
  std::vector<std::string> events;
  ModelRequest request = model_request(provider_http(), provider, body,
                                       [&](StreamEvent&& event) {
                                         events.push_back(stream_event_json_text(event));
                                         // True asks for more events; a sink that returns false
                                         // ends the request, which the last test checks.
                                         return true;
                                       },
                                       timings);
  send_model_request(request, std::move(stop));
  return events;
}

// Goes through the same serialiser as the real events, so escaping and key order cannot differ.
std::string error_json(std::string_view message) { return stream_event_json_text(ev::Error{std::string(message)}); }

// A peer on a raw socket for what a server library would not send: each connection gets
// `reply` after its request, or is closed at once when `reply` is empty.
class RawPeer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client that connects right after construction
  // waits in the backlog until accept4 takes it.
  explicit RawPeer(std::string reply) : m_reply(std::move(reply)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the raw peer could not listen";
      // No thread was started on this path, which is why the destructor asks joinable() first.
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    ::shutdown(m_listener, SHUT_RDWR);  // wakes the accept
    // The thread must be gone before the descriptor is closed, as a closed number can be given to
    // another file while accept4 still uses it.
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }

  int port() const { return m_port; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", m_port); }
  int connections() const { return m_connections; }

 private:
  void serve() {
    while (true) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      // This is the way out of the loop: the destructor's shutdown makes accept4 fail.
      if (fd < 0) return;
      // Counted before the answer or the close, so a client that has seen either can rely on the
      // count.
      ++m_connections;
      // The request is read first because closing a socket with unread bytes can reset the
      // connection and lose the reply. MSG_NOSIGNAL keeps a client that left early from ending the
      // test program with SIGPIPE.
      if (!m_reply.empty()) {
        (void)testing::read_http_request(fd);
        (void)::send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  std::string m_reply;
  int m_listener = -1;
  int m_port = 0;
  // Written by the serving thread and read by the test, hence atomic.
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

// A port on which nothing listens: bound, so that no one else takes it, but never listening.
class RefusingPort {
 public:
  // Connecting to a bound socket that does not listen fails at once with "Connection refused", the
  // words the test expects in the message. Holding the socket open keeps the port reserved for the
  // whole test.
  RefusingPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Read once at static initialisation, for the tests that expect the plain OpenAI text reply.
const std::vector<std::string> kOpenAiText = fixture_lines("openai_text.events");

// Builds a new body on each call, so changes made by one request do not reach the next; it also
// serves as the expected body of a request that was sent unchanged.
json openai_body() {
  return json{{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Привет"}}}}};
}

TEST(SendModelRequest, GatewayPagesAreTriedAgainAfterTheBackOff) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::size_t requests;
    std::vector<std::string> events;
  };
  // What the body is decides here, not the status alone: an HTML page, even an empty one, is tried
  // again, while a 503 with a JSON error is the provider's own word and is reported after one
  // request. The second case lists one answer but expects four requests, so it relies on the fake
  // giving that answer again.
  const Case cases[] = {
      {"three pages, then the reply",
       {page(503), Answer{.status = 502, .content_type = "text/html", .pieces = {}}, page(503),
        stream(reply_fixture("openai_text.sse"))},
       4,
       kOpenAiText},
      {"four pages", {page(503)}, 4, {error_json("Провайдер ответил ошибкой 503: сбой на стороне провайдера")}},
      {"a 503 that is no page is not retried",
       {json_answer(503, {{"error", {{"message", "перегружен"}}}})},
       1,
       {error_json("Провайдер ответил ошибкой 503: сбой на стороне провайдера. Ответ провайдера: «перегружен»")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.answers);
    json body = openai_body();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai), body), c.events);
    const auto times = provider.times();
    // Must stop the test on a mismatch: more than four requests would make the loop below read
    // past the three waits.
    ASSERT_EQ(times.size(), c.requests);
    const std::chrono::milliseconds waits[] = {20ms, 50ms, 100ms};
    // Request i must come at least waits[i - 1] after the one before: the third (i = 2) 50 ms
    // after the second. There is no upper bound, as a busy machine may add any delay.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], waits[i - 1]) << i;
  }
}

TEST(SendModelRequest, AFailedConnectionIsTriedFourTimesAnotherFailureOnce) {
  RefusingPort refusing;
  json body = openai_body();
  const auto started = Clock::now();
  EXPECT_EQ(send(provider_at(fmt::format("http://127.0.0.1:{}/v1", refusing.port()), ProviderFormat::openai), body),
            std::vector{error_json(fmt::format("Нет связи с 127.0.0.1:{} (Connection refused) — проверьте, что "
                                               "программа с моделями запущена (попыток: 4)",
                                               refusing.port()))});
  // Four attempts have three waits between them: 20 + 50 + 100 = 170 ms.
  EXPECT_GE(Clock::now() - started, 170ms);

  // An empty reply makes the peer accept and close at once. The connection was made, so this is a
  // different failure from a refused one: it is not repeated, and the message has no count of
  // attempts.
  RawPeer closing("");
  auto events = send(provider_at(closing.base(), ProviderFormat::openai), body);
  ASSERT_EQ(events.size(), 1u);
  const std::string message = json::parse(events[0])["message"];
  // The close can reach the client as a reset or as a plain end, so the reason after the prefix is
  // not compared.
  EXPECT_TRUE(message.starts_with(fmt::format("Ошибка связи с 127.0.0.1:{}: ", closing.port()))) << message;
  EXPECT_EQ(message.find("попыток"), std::string::npos) << message;
  EXPECT_EQ(closing.connections(), 1);
}

TEST(SendModelRequest, RejectedParametersAreDroppedAndSentAgainOnTheirOwnCount) {
  // Holds each parameter the refusals below speak of: the tools with their tool_choice, and
  // max_tokens.
  const json anthropic_body = {{"max_tokens", 64000},
                               {"messages", {{{"role", "user"}, {"content", "Привет"}}}},
                               {"model", "m"},
                               {"stream", true},
                               {"tool_choice", {{"type", "auto"}}},
                               {"tools", {{{"name", "read"}, {"input_schema", {{"type", "object"}}}}}}};
  // Every refusal is the same 400 with the same error type, so the message is all that tells which
  // parameter to change.
  auto refusal = [](std::string message) {
    return json_answer(400, {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}});
  };
  {
    SCOPED_TRACE("a gateway's page, then tools refused");
    // Both kinds of retry in one request. After the gateway page the body goes out unchanged, so
    // request 1 still has the tools; after the refusal request 2 lacks tools and tool_choice
    // together, as a choice without tools has no meaning, and keeps max_tokens.
    FakeProvider provider({page(502), refusal("tools: this model does not support tools (unsupported)"),
                           stream(reply_fixture("anthropic_text.sse"))});
    json body = anthropic_body;
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::anthropic), body), fixture_lines("anthropic_text.events"));
    ASSERT_EQ(provider.requests().size(), 3u);
    EXPECT_TRUE(provider.body(1).contains("tools"));
    EXPECT_FALSE(provider.body(2).contains("tools"));
    EXPECT_FALSE(provider.body(2).contains("tool_choice"));
    EXPECT_EQ(provider.body(2)["max_tokens"], 64000);
  }
  {
    SCOPED_TRACE("three changes at most");
    // Each refusal names a lower limit that the next request takes: 64000, 32000, 16000, 8000.
    // That makes three changes, so the fourth refusal is reported and its 4000 is not tried.
    FakeProvider provider({refusal("max_tokens: 64000 > 32000"), refusal("max_tokens: 32000 > 16000"),
                           refusal("max_tokens: 16000 > 8000"), refusal("max_tokens: 8000 > 4000")});
    json body = anthropic_body;
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::anthropic), body),
              std::vector{error_json(
                  "Провайдер ответил ошибкой 400: неверный запрос. Ответ провайдера: «max_tokens: 8000 > 4000»")});
    ASSERT_EQ(provider.requests().size(), 4u);
    EXPECT_EQ(provider.body(3)["max_tokens"], 8000);
    // The changes are made in the caller's body, which ends with the value that was last sent.
    EXPECT_EQ(body["max_tokens"], 8000);
  }
}

TEST(SendModelRequest, TheContentTypeDecidesBetweenOneObjectAndAStream) {
  const std::string whole = reply_fixture("openai_whole_text.json");
  const std::string streamed = reply_fixture("openai_text.sse");
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::vector<std::string> events;
  };
  // The second case labels a stream as JSON, in other letter case, and still expects the stream's
  // events. An answer with no type at all is read as a stream too.
  const Case cases[] = {
      {"application/json; charset=utf-8", whole, fixture_lines("openai_whole_text.events")},
      {"Application/JSON", streamed, kOpenAiText},
      {std::nullopt, streamed, kOpenAiText},
      {"text/event-stream", streamed, kOpenAiText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    const std::string type = c.content_type ? "Content-Type: " + *c.content_type + "\r\n" : "";
    // The head is written by hand so that Content-Type can be missing. Content-Length counts
    // bytes, which size() gives; Cyrillic letters take two each in UTF-8. "Connection: close"
    // matches the peer, which closes after one answer.
    RawPeer peer(fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", type,
                             c.body.size(), c.body));
    json body = openai_body();
    EXPECT_EQ(send(provider_at(peer.base(), ProviderFormat::openai), body), c.events);
  }
}

TEST(SendModelRequest, ABrokenStreamEndsByWhetherItsEndWasAnnounced) {
  {
    SCOPED_TRACE("after the stop reason");
    // Once the stop reason has come the reply is complete, so a cut connection adds no error to
    // the fixture's events.
    FakeProvider provider({stream(reply_fixture("anthropic_stop_without_message_stop.sse") + "\n", Answer::End::cut)});
    // An OpenAI body sent in the Anthropic format is enough here: the fake answers from its list,
    // and the test looks at the answer alone.
    json body = openai_body();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::anthropic), body),
              fixture_lines("anthropic_stop_without_message_stop.events"));
  }
  {
    SCOPED_TRACE("before it");
    FakeProvider provider({stream(reply_fixture("anthropic_cut_short.sse") + "\n", Answer::End::cut)});
    json body = openai_body();
    auto events = send(provider_at(provider.base(), ProviderFormat::anthropic), body);
    // The text that arrived before the cut stays delivered, and the error follows it as a second
    // event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"type":"delta","text":"обрыв"})");
    const std::string message = json::parse(events[1])["message"];
    const std::string prefix = fmt::format("Ответ оборвался: ошибка связи с 127.0.0.1:{}: ", provider.server().port());
    // The network's reason varies, so it must be there but its words are not compared.
    EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size()) << message;
  }
  {
    SCOPED_TRACE("a body that ends without the reply's end");
    // The connection is not cut here: the HTTP body ends properly and it is the reply inside it
    // that is unfinished.
    FakeProvider provider({stream(reply_fixture("anthropic_cut_short.sse"))});
    json body = openai_body();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::anthropic), body),
              fixture_lines("anthropic_cut_short.events"));
  }
}

// An answer whose body is `head`, 64 MiB of text and `tail`, written a MiB at a time.
Answer long_answer(std::string content_type, std::string head, std::string tail, Answer::End end = Answer::End::done) {
  Answer answer{.content_type = std::move(content_type), .pieces = {std::move(head)}, .end = end};
  // 64 pieces of 1 << 20 bytes make 67,108,864 bytes, four times the 16 MB named in the error.
  for (int i = 0; i < 64; ++i) answer.pieces.emplace_back(std::size_t{1} << 20, 'x');
  answer.pieces.push_back(std::move(tail));
  return answer;
}

// A reply nested 100 000 levels deep or 64 MiB long, streamed or whole, ends in its one error,
// and the next request to the same provider is read as usual.
TEST(SendModelRequest, AReplyPastTheReadersLimitsEndsInAnError) {
  // Balanced brackets, so the JSON is valid and its depth alone can cause the error.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The deep value sits beside an ordinary "content", yet no delta with "x" is expected: an event
  // past the limit is dropped whole.
  const std::string deep_chunk = R"({"choices":[{"delta":{"content":"x","extra":)" + deep + "}}]}";
  const std::string long_head = R"({"choices":[{"delta":{"content":")";
  const std::string long_tail = "\"}}]}";
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n";
  const std::string hello = R"({"type":"delta","text":"Привет"})";
  const std::string too_deep = error_json("Провайдер прислал ответ, вложенный глубже 256 уровней");
  const std::string too_large = error_json("Провайдер прислал слишком большой ответ: больше 16 МБ");
  struct Case {
    const char* name;
    std::function<Answer()> answer;  // made for its request only, as it is large
    std::vector<std::string> events;
  };
  // The cases that begin with a good event expect its delta before the error. The event that never
  // ends shows that the size is checked while the bytes arrive: a reader that waited for the
  // event's end would run into the 10 s limit and report silence instead.
  const Case cases[] = {
      {"a deep event", [&] { return stream(first + "data: " + deep_chunk + "\n\n"); }, {hello, too_deep}},
      {"a long event",
       [&] { return long_answer("text/event-stream", first + "data: " + long_head, long_tail + "\n\n"); },
       {hello, too_large}},
      {"a long event that never ends",
       [&] { return long_answer("text/event-stream", "data: " + long_head, "", Answer::End::hold); },
       {too_large}},
      {"a deep body", [&] { return Answer{.content_type = "application/json", .pieces = {deep_chunk}}; }, {too_deep}},
      {"a long body", [&] { return long_answer("application/json", long_head, long_tail); }, {too_large}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers;
    answers.push_back(c.answer());
    answers.push_back(stream(reply_fixture("openai_text.sse")));
    FakeProvider provider(std::move(answers));
    json body = openai_body();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai), body), c.events);
    // Same provider and same shared clients, so anything the failed reply left behind would spoil
    // this one.
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai), body), kOpenAiText);
  }
}

TEST(SendModelRequest, SilencePastTheWaitLimitIsNoAnswerAndNeverRetried) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n";
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> events;
  };
  // The silence falls at a different stage each time. Text already received is kept, and half of a
  // JSON body gives no event of its own. In the last case the status is known before the silence,
  // so the error is about the 500, without quoting the partial body.
  const Case cases[] = {
      {"before the head", Answer{.pieces = {}, .hold_before_head = true}, {error_json("Провайдер не отвечает")}},
      {"between pieces",
       Answer{.pieces = {first}, .end = Answer::End::hold},
       {R"({"type":"delta","text":"Привет"})", error_json("Провайдер не отвечает")}},
      {"in a whole answer",
       Answer{.content_type = "application/json", .pieces = {"{\"choices\":"}, .end = Answer::End::hold},
       {error_json("Провайдер не отвечает")}},
      {"in an error's body",
       Answer{.status = 500, .content_type = "text/plain", .pieces = {"сбой"}, .end = Answer::End::hold},
       {error_json("Провайдер ответил ошибкой 500: сбой на стороне провайдера")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider({c.answer});
    json body = openai_body();
    const auto started = Clock::now();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai), body, short_timings(300ms)), c.events);
    // Shows that the limit was waited out and that the error did not come from something quicker.
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(provider.requests().size(), 1u);
  }
}

// A 429 says when to try again: the Retry-After in seconds or as a date, a guess without one; the
// provider's English words stay apart, quoted.
TEST(SendModelRequest, TooManyRequestsSaysWhenToTryAgain) {
  // The date has whole seconds and time passes before the answer is read, so a little under five
  // minutes may remain. The expected "5 мин" therefore needs rounding up or to the nearest minute,
  // not cutting down.
  const auto in_five_minutes = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 5min);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&in_five_minutes));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string hint;
  } cases[] = {
      {{{"Retry-After", "30"}}, "повторите через 30 с"},
      {{{"Retry-After", date}}, "повторите через 5 мин"},
      {{{"Retry-After", "soon"}}, "повторите через минуту"},
      {{}, "повторите через минуту"},
  };
  // A Retry-After that is neither a number nor a date, such as "soon", gives the same hint as
  // none: a minute.
  for (const Case& c : cases) {
    Answer answer = json_answer(429, {{"error", {{"message", "Rate limit reached"}}}});
    answer.headers = c.headers;
    FakeProvider provider({answer});
    json body = openai_body();
    EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai), body),
              std::vector{error_json("Провайдер ответил ошибкой 429: слишком много запросов или закончилась квота; " +
                                     c.hint + ". Ответ провайдера: «Rate limit reached»")})
        << c.hint;
  }
}

TEST(SendModelRequest, HeadersGoOutAndKeysNeverShowInErrors) {
  FakeProvider provider({json_answer(
      401, {{"error", {{"message", "Incorrect API key provided: sk-test-12345. Check it."}}}})});
  json body = openai_body();
  // The spaces around the key are trimmed before use: the header below has none, and the key is
  // still found and masked in the provider's message. In "two words" the space is inside, cannot
  // be trimmed, and makes the key invalid.
  EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai, " sk-test-12345 "), body),
            std::vector{error_json("Провайдер ответил ошибкой 401: ключ не подошёл. "
                                   "Ответ провайдера: «Incorrect API key provided: ***. Check it.»")});
  const httplib::Request request = provider.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.get_header_value("Authorization"), "Bearer sk-test-12345");
  EXPECT_EQ(request.get_header_value("Accept"), "text/event-stream");
  EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
  // With no refused parameter the body goes out exactly as it was given.
  EXPECT_EQ(json::parse(request.body), openai_body());

  // A key that cannot be a header: its message, and nothing is sent.
  EXPECT_EQ(send(provider_at(provider.base(), ProviderFormat::openai, "two words"), body),
            std::vector{error_json("ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк")});
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(SendModelRequest, TheSinkAndTheStopEndTheRequest) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n";
  {
    SCOPED_TRACE("the sink asks to stop");
    // Both events are in one answer that then stays open. If the sink's refusal were ignored, the
    // second event would raise the count to 2.
    FakeProvider provider({Answer{.pieces = {first, first}, .end = Answer::End::hold}});
    json body = openai_body();
    int events = 0;
    ModelRequest request = model_request(provider_http(), provider_at(provider.base(), ProviderFormat::openai), body,
                                         [&](StreamEvent&&) { return ++events < 1; }, short_timings());
    send_model_request(request, {});
    EXPECT_EQ(events, 1); // the second piece came in the same answer, and was not taken
  }
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool holds;  // the stop comes while the provider holds, else once it has the request
  };
  // One case for each place where a request can be waiting: for more of the body, for the head,
  // and between attempts.
  const Case cases[] = {
      {"while the stream is quiet", {Answer{.pieces = {first}, .end = Answer::End::hold}}, true},
      {"before the head", {Answer{.pieces = {}, .hold_before_head = true}}, true},
      {"in the back-off", {page(503)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider(c.answers);
    json body = openai_body();
    // Only the stop can end the request within the minute the test waits for it.
    ModelRequestTimings long_waits{.backoff = {10min, 10min, 10min}, .wait_limit = 10min};
    // Runs on another task because send() blocks until the request ends, and the test has to ask
    // for the stop meanwhile.
    auto task = rt::spawn("model-request-test", [&](std::stop_token stop) {
      send(provider_at(provider.base(), ProviderFormat::openai), body, long_waits, stop);
    });
    // Waits for the provider's side to reach the wanted stage first; a stop asked for too early
    // would end the request before it got there.
    ASSERT_TRUE(c.holds ? provider.server().wait_until_holding() : provider.wait_for_requests(1));
    task.request_stop();
    ASSERT_TRUE(task.join_for(60s)) << "the stop did not end the request";
    // The events are dropped here; what counts is that the task ended in time and that its outcome
    // is a cancellation.
    EXPECT_EQ(task.join().kind(), rt::OutcomeKind::cancelled);
  }
}

}  // namespace
}  // namespace model_request_tests
}  // namespace velmo

/*
 * Checks the local HTTP listener that receives the browser's redirect at the end of a sign-in. The
 * listener waits on its own thread while the test plays the browser over raw sockets, so it can
 * send broken, partial or endless requests that an HTTP client would not. Each request gets a page
 * or an empty 404, but the wait ends only on a code or a refusal with the right state, on the
 * deadline or on a cancel. Outcomes are turned into short texts, which the tests compare.
 */
#include "signin/redirect_listener.hpp"

#include "common/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The requests below spell this state out literally, so both have to change together.
constexpr std::string_view kState = "St4te-_x";
// The largest time point, for waits that only a redirect or a cancel should end. Adding any
// duration to it would overflow.
constexpr auto kFarAway = SteadyClock::time_point::max();

// Only the code carries data worth comparing. The last return stands for the one alternative left,
// the cancel.
std::string describe(const RedirectOutcome& outcome) {
  if (auto* code = std::get_if<RedirectCode>(&outcome)) return "code " + code->code;
  if (std::holds_alternative<RedirectRefused>(outcome)) return "refused";
  if (std::holds_alternative<RedirectTimedOut>(outcome)) return "timed out";
  return "cancelled";
}

// The empty line at the end completes the head; requests built without it test a head that never
// ends.
std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target); }

// One connection of the browser, on a raw socket.
class BrowserConnection {
 public:
  // A failed connect is recorded as a test failure but does not stop the constructor, so the test
  // goes on to its own checks.
  explicit BrowserConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!m_fd || ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "could not connect to the listener";
  }

  void send(std::string_view bytes) {
    // send() may take only part of the bytes, so the rest is sent again until none are left. An
    // empty text sends nothing at all, which makes a silent connection.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, a listener that has already closed would raise SIGPIPE and kill the
      // test program instead of giving an error.
      ssize_t sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        ADD_FAILURE() << "could not send to the listener";
        return;
      }
      bytes.remove_prefix(std::size_t(sent));
    }
  }
  // Closes the sending half only: the listener sees the end of the request, and the answer can
  // still be read.
  void end_writing() { ::shutdown(m_fd.get(), SHUT_WR); }

  // Everything the listener sends until it closes; nothing when it stays silent for `limit`.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = 60s) {
    std::string text;
    char buffer[4096];
    while (true) {
      pollfd entry{m_fd.get(), POLLIN, 0};
      // The limit counts anew for each wait, so it bounds one silence and not the whole answer. A
      // timeout and an error both give nothing.
      if (::poll(&entry, 1, int(limit.count())) != 1) return std::nullopt;
      ssize_t got = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
      if (got < 0) return std::nullopt;
      // Zero bytes mean that the listener closed in an orderly way. If it sent nothing before, the
      // result is an empty text, which differs from no result.
      if (got == 0) return text;
      text.append(buffer, std::size_t(got));
    }
  }

 private:
  // Closes the socket on destruction, so a connection stays open as long as its object is in
  // scope; the idle ones rely on this.
  UniqueFd m_fd;
};

struct Answer {
  std::string status_line;
  std::string body;
};

// Splits an answer and checks that its Content-Length counts the body's bytes.
Answer parse_answer(std::string_view text) {
  const std::size_t line_end = text.find("\r\n");
  const std::size_t head_end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || line_end == std::string_view::npos || head_end == std::string_view::npos) {
    ADD_FAILURE() << "not an HTTP answer: " << text;
    return {};
  }
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" leaves "200 OK". The body begins after
  // the 4 characters of the empty line.
  Answer answer{std::string(text.substr(9, line_end - 9)), std::string(text.substr(head_end + 4))};
  // Keeps the line break of the last header, so that the search for the end of the value also
  // works when Content-Length comes last.
  const std::string_view head = text.substr(0, head_end + 2);
  // The leading line break ties the match to the start of a header line, not to the tail of a
  // longer name.
  const std::size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string_view::npos) {
    ADD_FAILURE() << "no Content-Length in " << head;
    return answer;
  }
  // 18 is the length of the text searched for: 2 for the line break and 16 for "Content-Length: ".
  const std::size_t value_at = length_at + 18;
  EXPECT_EQ(head.substr(value_at, head.find("\r\n", value_at) - value_at), std::to_string(answer.body.size()));
  return answer;
}

// The listener waiting on a thread of its own; the test acts as the browser meanwhile.
class Waiting {
 public:
  // The thread uses the listener by reference, so the listener must be declared before this object
  // and outlive it.
  Waiting(RedirectListener& listener, SteadyClock::time_point deadline)
      : m_outcome(std::async(std::launch::async, [&listener, deadline, token = m_stop.get_token()] {
          return listener.wait(kState, deadline, token);
        })) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // A future from std::async blocks in its destructor until the thread ends. Without the stop
  // request, a wait with no deadline would hang the test here.
  ~Waiting() { m_stop.request_stop(); } // the future then waits for the thread

  void cancel() { m_stop.request_stop(); }

  // The outcome; "still waiting" when there was none within `limit` (the wait is then cancelled,
  // so that the test ends).
  std::string outcome(std::chrono::milliseconds limit = 60s) {
    if (m_outcome.wait_for(limit) != std::future_status::ready) {
      m_stop.request_stop();
      m_outcome.wait();
      return "still waiting";
    }
    // get() empties the future, so a finished outcome can be asked for only once.
    return describe(m_outcome.get());
  }

 private:
  // Has to stay above the future: members are built in this order, and the thread started for the
  // future takes its token from here.
  std::stop_source m_stop;
  std::future<RedirectOutcome> m_outcome;
};

// The port accepts connections from this point on, so a test may connect before the waiting thread
// has reached wait(); the system queues the connection until then.
RedirectListener open_listener(RedirectTimings timings = {}) {
  auto listener = RedirectListener::open(timings);
  EXPECT_TRUE(listener) << listener.error();
  return std::move(*listener);
}

struct Step {
  std::string request;      // the bytes the browser sends
  bool end_writing = false; // then ends its writing; else it leaves the connection open
  std::string_view status;  // the answer's status line
  std::string_view title;   // the page's title; empty: an empty body
};

struct Case {
  std::string_view name;
  std::vector<Step> steps;  // one connection each, in turn
  std::string_view outcome; // "still waiting": the wait went on after the steps
};

// Placed after a rejected request, it shows that the wait survived the rejection and can still
// succeed.
const Step kGood{get("/callback?state=St4te-_x&code=c0de"), false, "200 OK", "Готово"};

TEST(RedirectListener, AnswersEachRedirectAndEndsOnlyOnACodeOrARefusal) {
  // The request line is complete, but the empty line that ends the head is missing. Such a request
  // is answered from what has arrived, once its time is up or the browser stops writing.
  const std::string never_ending_head = "GET /callback?state=St4te-_x&code=late HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The state is checked first, so a wrong one hides both an error and a code; then an error wins
  // over a code. Of repeated parameters the last counts, even an empty one. Values are decoded
  // like form data: "%53t%34te%2d%5F%78" is "St4te-_x" and "a+b%2Bc" is "a b+c". The byte FF is
  // not valid UTF-8 and becomes the replacement character, EF BF BD.
  const Case cases[] = {
      {"a good redirect", {kGood}, "code c0de"},
      {"a code with a wrong state",
       {{get("/callback?state=other&code=c0de"), false, "400 Bad Request", "Эта ссылка от другой попытки входа"},
        kGood},
       "code c0de"},
      {"no state",
       {{get("/callback?code=c0de"), false, "400 Bad Request", "Эта ссылка от другой попытки входа"}},
       "still waiting"},
      {"an empty code, then a good one",
       {{get("/callback?state=St4te-_x&code="), false, "400 Bad Request", "Нет кода входа"}, kGood},
       "code c0de"},
      {"no code", {{get("/callback?state=St4te-_x"), false, "400 Bad Request", "Нет кода входа"}}, "still waiting"},
      {"an error beside a code",
       {{get("/callback?error=access_denied&state=St4te-_x&code=c0de"), false, "200 OK", "Вход отклонён"}},
       "refused"},
      {"an error without a value",
       {{get("/callback?state=St4te-_x&error"), false, "200 OK", "Вход отклонён"}},
       "refused"},
      {"an error with a wrong state",
       {{get("/callback?state=other&error=x"), false, "400 Bad Request", "Эта ссылка от другой попытки входа"}},
       "still waiting"},
      {"a percent-encoded state",
       {{get("/callback?state=%53t%34te%2d%5F%78&code=c0de"), false, "200 OK", "Готово"}},
       "code c0de"},
      {"a blank and an encoded plus in the code",
       {{get("/callback?state=St4te-_x&code=a+b%2Bc"), false, "200 OK", "Готово"}},
       "code a b+c"},
      {"a later duplicate wins",
       {{get("/callback?state=other&code=one&&state=St4te-_x&code=two"), false, "200 OK", "Готово"}},
       "code two"},
      {"a later empty code wins",
       {{get("/callback?state=St4te-_x&code=one&code="), false, "400 Bad Request", "Нет кода входа"}},
       "still waiting"},
      {"a broken escape stays as it is",
       {{get("/callback?state=St4te-_x&code=%zz%4"), false, "200 OK", "Готово"}},
       "code %zz%4"},
      {"invalid UTF-8 is replaced",
       {{get("/callback?state=St4te-_x&code=a\xff"), false, "200 OK", "Готово"}},
       "code a\xEF\xBF\xBD"},
      {"another path", {{get("/favicon.ico"), false, "404 Not Found", ""}, kGood}, "code c0de"},
      {"a longer path", {{get("/callback/x?state=St4te-_x&code=c0de"), false, "404 Not Found", ""}}, "still waiting"},
      {"an absolute target",
       {{get("http://127.0.0.1/callback?state=St4te-_x&code=c0de"), false, "404 Not Found", ""}},
       "still waiting"},
      {"a POST",
       {{"POST /callback?state=St4te-_x&code=c0de HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, "404 Not Found", ""}},
       "still waiting"},
      {"a request line without a target", {{"GET\r\n\r\n", false, "404 Not Found", ""}}, "still waiting"},
      {"an empty request", {{"", true, "404 Not Found", ""}, kGood}, "code c0de"},
      {"a silent connection, answered when its time is up", {{"", false, "404 Not Found", ""}}, "still waiting"},
      {"a head cut short, answered when its time is up", {{never_ending_head, false, "200 OK", "Готово"}}, "code late"},
      {"a head cut short by the browser", {{never_ending_head, true, "200 OK", "Готово"}}, "code late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept short because the silent and unfinished requests are answered only when this limit runs
    // out.
    RedirectListener listener = open_listener({.connection_limit = 300ms});
    // With no deadline in reach, a case can end only by its own redirect or by the cancel after
    // the steps.
    Waiting waiting(listener, kFarAway);
    for (const Step& step : c.steps) {
      // A new connection for each step; it closes at the end of the loop body, after the answer
      // has been read.
      BrowserConnection browser(listener.port());
      browser.send(step.request);
      if (step.end_writing) browser.end_writing();
      auto text = browser.read_all();
      ASSERT_TRUE(text) << "no answer to " << step.request;
      Answer answer = parse_answer(*text);
      EXPECT_EQ(answer.status_line, step.status);
      if (step.title.empty()) {
        EXPECT_EQ(answer.body, "");
      } else {
        EXPECT_NE(answer.body.find(fmt::format("<title>{} — Вельмо</title>", step.title)), std::string::npos)
            << answer.body;
      }
    }
    // A wait that went on ends with the cancel; one that ended keeps its outcome.
    waiting.cancel();
    // The browser may have its answer before wait() returns, so the cancel can arrive in between;
    // a code already accepted must still be the outcome.
    const std::string outcome = waiting.outcome();
    EXPECT_EQ(outcome == "cancelled" ? "still waiting" : outcome, c.outcome);
  }
}

TEST(RedirectListener, PagesCarryThePartsTexts) {
  // One request for each page, in order: a code accepted, a refusal, a missing code, and a state
  // from another attempt.
  const struct {
    std::string target;
    std::string_view text;
  } cases[] = {
      {"/callback?state=St4te-_x&code=c",
       "Вход разрешён — вернитесь в приложение «Вельмо». Эту вкладку можно закрыть."},
      {"/callback?state=St4te-_x&error=e", "Приложение не получило доступ. Окно можно закрыть."},
      {"/callback?state=St4te-_x", "Нажмите «Войти» в приложении ещё раз."},
      {"/callback?state=x", "Вернитесь в приложение «Вельмо» и нажмите «Войти» ещё раз."},
  };
  for (const auto& c : cases) {
    RedirectListener listener = open_listener();
    Waiting waiting(listener, kFarAway);
    BrowserConnection browser(listener.port());
    browser.send(get(c.target));
    auto text = browser.read_all();
    ASSERT_TRUE(text);
    EXPECT_NE(parse_answer(*text).body.find(fmt::format("<p>{}</p>", c.text)), std::string::npos) << c.target;
  }
}

// Neither a connection the browser opened ahead and left idle, nor a head that never ends, holds
// up the redirect: it is answered long before those connections' limit.
TEST(RedirectListener, IdleOrEndlessConnectionsDoNotHoldUpTheRedirect) {
  // Ten minutes is far beyond the 60 seconds read_all() waits, so an answer that came only at the
  // connection limit would fail the test.
  RedirectListener listener = open_listener({.connection_limit = 10min});
  Waiting waiting(listener, kFarAway);
  // Both are opened before the real redirect and stay open to the end, so a listener serving one
  // connection at a time would be stuck on them.
  BrowserConnection idle(listener.port());
  BrowserConnection half(listener.port());
  half.send("GET /callback?sta");

  BrowserConnection endless(listener.port());
  endless.send("GET /callback?state=St4te-_x&code=big HTTP/1.1\r\n");
  // The request line is already complete, so passing the size limit ends the reading and the
  // redirect is judged by that line: the outcome is "big".
  endless.send(std::string(17000, 'x')); // past the head's limit, with no empty line
  auto text = endless.read_all();
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_answer(*text).status_line, "200 OK");
  EXPECT_EQ(waiting.outcome(), "code big");
}

// Past the cap of connections held at once, the redirect still gets in.
TEST(RedirectListener, ManyIdleConnectionsLetTheRedirectIn) {
  RedirectListener listener = open_listener({.connection_limit = 300ms});
  Waiting waiting(listener, kFarAway);
  std::vector<std::unique_ptr<BrowserConnection>> idle;
  // The vector keeps all 80 sockets open on the browser's side while the redirect arrives as the
  // last in line.
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<BrowserConnection>(listener.port()));
  BrowserConnection browser(listener.port());
  browser.send(kGood.request);
  auto text = browser.read_all();
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_answer(*text).status_line, "200 OK");
  EXPECT_EQ(waiting.outcome(), "code c0de");
}

TEST(RedirectListener, EndsWhenTheDeadlinePasses) {
  RedirectListener listener = open_listener({.connection_limit = 10min});
  // A deadline already past ends the wait at once, so no second thread is needed. The empty token
  // can never ask for a stop.
  EXPECT_EQ(describe(listener.wait(kState, SteadyClock::now() - 1s, {})), "timed out");

  // A connection held open does not extend the wait (its own limit is out of the test's reach).
  const auto started = SteadyClock::now();
  BrowserConnection idle(listener.port());
  // The deadline counts from `started`, taken before the connection was made, so the elapsed time
  // below must reach at least 200 ms.
  Waiting waiting(listener, started + 200ms);
  EXPECT_EQ(waiting.outcome(), "timed out");
  EXPECT_GE(SteadyClock::now() - started, 200ms);
}

TEST(RedirectListener, EndsOnACancel) {
  RedirectListener listener = open_listener({.connection_limit = 10min});
  std::stop_source stop;
  // The stop comes before the wait begins, so wait() has to check the token on entry; otherwise
  // this would run for the full 60 seconds.
  stop.request_stop();
  EXPECT_EQ(describe(listener.wait(kState, SteadyClock::now() + 60s, stop.get_token())), "cancelled");

  // During the wait, with a connection held open: the wait is known to run once a request has
  // been answered.
  Waiting waiting(listener, kFarAway);
  BrowserConnection idle(listener.port());
  BrowserConnection browser(listener.port());
  // Another path gets its 404 without ending the wait, so it proves that the thread is serving
  // while leaving the outcome to the cancel.
  browser.send(get("/favicon.ico"));
  ASSERT_TRUE(browser.read_all());
  waiting.cancel();
  EXPECT_EQ(waiting.outcome(), "cancelled");
}

TEST(RedirectListener, ListensOnItsOwnLoopbackPort) {
  RedirectListener first = open_listener();
  // Both listeners are open at the same time, so a fixed port would make the second fail. The port
  // reported must be the real one, never 0, since the redirect address needs it.
  RedirectListener second = open_listener();
  EXPECT_NE(first.port(), 0);
  EXPECT_NE(first.port(), second.port());
}

} // namespace
} // namespace velmo

/*
 * Runs the whole sign-in of a started program against a fake service, with the test in the
 * browser's place. auth_login makes the program send a start request holding its own local address
 * and a state, then announce and open the page that the service names. The test reads the address
 * and state from that request and calls /callback, after which the program trades the code for a
 * token and replies on the channel given to auth_login. A test therefore has to wait for the start
 * request before it can act as the browser.
 */
#include "signin/sign_in.hpp"

#include "common/unique_fd.hpp"
#include "support/account_fixture.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using Endpoint = FakeService::Endpoint;

// The browser's side: the redirect address and state the program sent to the service.
struct Redirect {
  int port = 0;
  // Has to come back in the callback's query: a request with another state is answered with 400
  // and leaves the attempt open.
  std::string state;
};

// Adds the steps of a sign-in to the account fixture. A test calls start, begin_sign_in, redirect
// and browse in that order, then reads the outcome with wait_reply.
class SignInTest : public testing::AccountTest {
 protected:
  // Waits up to 60 s for the redirect unless a test changes the managed SignInTimings later, so a
  // slow machine does not end an attempt early.
  void start(std::optional<std::string> token = {}, RedirectTimings redirect = {}) {
    AccountTest::start(std::move(token));
    app().manage<SignInTimings>(SignInTimings{.redirect_wait = 60s, .redirect = redirect});
  }

  // Starts auth_login; its reply comes on the returned channel.
  std::string begin_sign_in() {
    // Each call gets a channel of its own, login-1, login-2 and so on, which keeps the replies of
    // overlapping sign-ins apart.
    std::string channel = "login-" + std::to_string(++m_logins);
    // The command answers null before the sign-in is over; success or failure comes later on the
    // channel.
    auto answer = call("auth_login", {{"reply", desktop::channel_ref(channel)}});
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value;
    return channel;
  }

  // The redirect of the n-th start request (1-based), once the program has announced `waits`
  // sign-in pages.
  Redirect redirect(std::size_t n = 1, std::size_t waits = 1) {
    // Both counts run over the whole test. They are separate because a start request that fails
    // adds to the first but gives no page to announce. The wait comes before at(n - 1), which
    // throws when the list is shorter.
    EXPECT_TRUE(service.wait_for_requests("/api/app/auth/start", n));
    EXPECT_TRUE(page().wait_until([&](const auto&) { return page().events("auth:waiting").size() >= waits; }));
    json start = service.requests_to("/api/app/auth/start").at(n - 1).json();
    std::string address = start["redirect"];
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(address.starts_with(prefix) && address.ends_with("/callback")) << address;
    // stoi stops at the slash, so 40123/callback gives 40123.
    return {std::stoi(address.substr(prefix.size())), start["state"]};
  }

  static httplib::Result browse(const Redirect& to, const std::string& target, const std::string& method = "GET") {
    httplib::Client browser("127.0.0.1", to.port);
    browser.set_read_timeout(60, 0);
    // The target goes out as written, which leaves the choice of percent-encoded characters to the
    // test.
    browser.set_url_encode(false);
    if (method == "POST") return browser.Post(target, "", "text/plain");
    return browser.Get(target);
  }

  // The addresses opened in the browser, once there are `count` of them (the page hears of each
  // just before it is opened).
  std::vector<std::string> opened(std::size_t count) const {
    // The outcome of the wait is not looked at: after a timeout the shorter list is returned and
    // the caller's comparison fails.
    testing::StartedProgram::eventually([&] { return program->backend().opener().calls().size() >= count; }, 60s);
    return opened();
  }

  // Takes the targets recorded so far, in the order of the calls and without waiting.
  std::vector<std::string> opened() const {
    std::vector<std::string> urls;
    for (const auto& opened : program->backend().opener().calls()) urls.push_back(opened.target);
    return urls;
  }

 private:
  int m_logins = 0;
};

// Returns the text between the first <h1> and </h1>, still escaped. It is empty when either tag is
// missing, so the bodiless 404 answers match an empty title.
std::string title_of(const std::string& page) {
  auto from = page.find("<h1>");
  auto to = page.find("</h1>");
  if (from == std::string::npos || to == std::string::npos) return {};
  return page.substr(from + 4, to - from - 4);
}

TEST_F(SignInTest, TheBrowsersRedirectCompletesTheSignInPastStrayRequests) {
  // A connection's limit far beyond the browser's wait: an idle connection that held up the
  // others would keep the redirect unanswered.
  start(std::string(kStoredToken), {.connection_limit = 10min});
  auto channel = begin_sign_in();
  auto to = redirect();
  EXPECT_EQ(page().events("auth:waiting"), (std::vector<json>{{{"url", service.url("/signin-page")}}}));
  EXPECT_EQ(opened(1), (std::vector<std::string>{service.url("/signin-page")}));
  json start_body = service.last_request_to("/api/app/auth/start")->json();
  EXPECT_EQ(start_body["platform"], "linux");
  EXPECT_EQ(start_body["device"], device_name());
  // A login is already stored at this point, yet the start request must not carry a cookie for it.
  EXPECT_EQ(service.last_request_to("/api/app/auth/start")->header("Cookie"), "");

  // A connection the browser opened ahead and left idle.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(to.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing is sent on this connection, and it stays open until the true redirect has been
  // answered, so the requests below all have to get past it.
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Stray {
    std::string method, target;
    int status;
    std::string title;
  };
  // None of these may end the attempt. The last two carry the right state, which shows that the
  // state alone is not enough: the method must be GET and the code must not be empty.
  const Stray strays[] = {
      {"GET", "/callback?state=other&code=c1", 400, "Эта ссылка от другой попытки входа"},
      {"GET", "/favicon.ico", 404, ""},
      {"POST", "/callback?state=" + to.state + "&code=c1", 404, ""},
      {"GET", "/callback?state=" + to.state + "&code=", 400, "Нет кода входа"},
  };
  for (const auto& stray : strays) {
    auto answer = browse(to, stray.target, stray.method);
    ASSERT_TRUE(answer) << stray.target;
    EXPECT_EQ(answer->status, stray.status) << stray.target;
    EXPECT_EQ(title_of(answer->body), stray.title) << stray.target;
    if (stray.status == 404) {
      EXPECT_EQ(answer->body, "");
    }
  }
  // Still no reply after the four strays, so the attempt is waiting for its redirect.
  EXPECT_TRUE(page().channel(channel).empty());

  std::string encoded;
  // Writes each byte of the state as %XX, for example a as %61, so it matches only if the program
  // decodes the query first. The cast keeps a byte above 127 from being formatted as a negative
  // number. The plus sign in the code is likewise decoded, to the space in "the code" expected
  // below.
  for (char c : to.state) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  auto done = browse(to, "/callback?code=the+code&state=" + encoded);
  ::close(idle);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(title_of(done->body), "Готово");
  EXPECT_EQ(done->get_header_value("Content-Length"), std::to_string(done->body.size()));
  EXPECT_EQ(done->get_header_value("Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(wait_reply(channel), (json{{"ok", true}, {"value", FakeService::default_user()}}));
  EXPECT_TRUE(service.verifier_matches_challenge());
  EXPECT_EQ(service.last_request_to("/api/app/auth/token")->json()["code"], "the code");
  ASSERT_TRUE(stored_login());
  EXPECT_EQ(stored_login()->token, FakeService::kToken);
  // Comparing the whole list also proves that the change was announced just once.
  EXPECT_EQ(auth_changes(), (std::vector<json>{{{"signedIn", true}, {"user", FakeService::default_user()}, {"offline", false}}}));
  ASSERT_TRUE(program->main_window());
  EXPECT_TRUE(program->main_window()->visible);
  EXPECT_TRUE(program->main_window()->focused);
}

// Another local user's silent connections, far more than the listener holds at once, never keep
// the browser's redirect out.
TEST_F(SignInTest, ManyIdleConnectionsDoNotKeepTheRedirectOut) {
  // A connection's limit far beyond the test's: no idle connection ends by itself meanwhile.
  start(std::nullopt, {.connection_limit = 10min});
  auto channel = begin_sign_in();
  auto to = redirect();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(to.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Holds the connections open while the browser asks; a descriptor closed inside the loop would
  // free its place again.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    // Without waiting for the handshake, as a flood would: the backlog fills at once.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    int connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // EINPROGRESS means that the handshake has begun but is not finished, which is the usual
    // result for a non-blocking socket and serves the test as well as a finished connection.
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    idle.push_back(std::move(fd));
  }

  // Deadlines that only catch a hang.
  httplib::Client browser("127.0.0.1", to.port);
  // Connecting gets a deadline of its own, which browse does not set, because with a full backlog
  // the handshake itself may be slow.
  browser.set_connection_timeout(30, 0);
  browser.set_read_timeout(30, 0);
  auto done = browser.Get("/callback?state=" + to.state + "&code=c");
  ASSERT_TRUE(done) << httplib::to_string(done.error());
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(title_of(done->body), "Готово");
  EXPECT_EQ(wait_reply(channel), (json{{"ok", true}, {"value", FakeService::default_user()}}));
}

// Runs the cases one after another in one program with a login already stored, so each attempt
// also shows that the failure before it did not block a new sign-in.
TEST_F(SignInTest, FailuresKeepTheEarlierLogin) {
  struct Case {
    const char* name;
    // The request whose good answer this case replaces.
    Endpoint endpoint;
    FakeAnswer answer;
    std::string redirect;  // the browser's query; empty: none comes
    std::string error;
  };
  // Where the failure does not come from the service, the token answer is a good one, so a program
  // that missed the failure would sign in and be noticed. The browser's refusal also carries a
  // code, and the error has to win over it. An address that is no string, such as 5, counts as
  // missing, and one with the file scheme is refused in the same words.
  const Case cases[] = {
      {"no sign-in on the site", Endpoint::start, FakeAnswer::json(404, json::object()), "",
       "Сайт пока не поддерживает вход из приложения — попробуйте позже"},
      {"start refused", Endpoint::start, FakeAnswer::json(500, {{"error", "сломалось"}}), "", "сломалось"},
      {"not a web address", Endpoint::start, FakeAnswer::json(200, {{"url", "file:///x"}}), "",
       "сайт не прислал ссылку входа"},
      {"no address", Endpoint::start, FakeAnswer::json(200, {{"url", 5}}), "", "сайт не прислал ссылку входа"},
      {"refused in the browser", Endpoint::token, FakeAnswer::json(200, {{"token", "t"}}), "error=access_denied&code=c",
       "Вход отклонён в браузере"},
      {"no session", Endpoint::token, FakeAnswer::json(200, {{"user", "x"}}), "code=c", "сайт не прислал сессию"},
      {"token refused", Endpoint::token, FakeAnswer::json(400, {{"error", "код устарел"}}), "code=c", "код устарел"},
      {"no redirect", Endpoint::token, FakeAnswer::json(200, {{"token", "t"}}), "",
       "Время ожидания входа истекло — нажмите «Войти» ещё раз"},
  };
  start(std::string(kStoredToken));
  // The service keeps the requests of earlier cases, so the number of the current start request
  // grows through the loop.
  std::size_t starts = 0;
  for (const auto& c : cases) {
    // Each attempt reads the limits when it starts; only the case without a redirect waits them out.
    app().state<SignInTimings>().redirect_wait = c.redirect.empty() ? 300ms : 60s;
    // The good start answer is set first, because a bad one from an earlier case would otherwise
    // stay in force for the token cases. A case about the start request then overwrites it, so the
    // two calls must keep this order.
    service.set_answer(Endpoint::start, FakeAnswer::json(200, {{"url", service.url("/signin-page")}}));
    service.set_answer(c.endpoint, c.answer);
    // Counted before the sign-in begins, so that waits + 1 stands for this attempt's own
    // announcement.
    auto waits = page().events("auth:waiting").size();
    auto channel = begin_sign_in();
    ++starts;
    if (!c.redirect.empty()) {
      auto to = redirect(starts, waits + 1);
      auto answer = browse(to, "/callback?state=" + to.state + "&" + c.redirect);
      ASSERT_TRUE(answer) << c.name;
    }
    EXPECT_EQ(wait_reply(channel), (json{{"ok", false}, {"error", c.error}})) << c.name;
    ASSERT_TRUE(stored_login()) << c.name;
    EXPECT_EQ(stored_login()->token, kStoredToken) << c.name;
    // Makes sure that the attempt did reach the service, which keeps starts in step with the
    // request numbers that redirect uses in the next case.
    ASSERT_TRUE(service.wait_for_requests("/api/app/auth/start", starts));
  }
  EXPECT_TRUE(auth_changes().empty());
}

// The second auth_login joins the attempt in progress: the page is announced and opened again, but
// no second start request is sent, and one redirect answers both channels.
TEST_F(SignInTest, ConcurrentSignInsShareOneAttempt) {
  start();
  auto first = begin_sign_in();
  // Returns only after the first attempt has been announced, so the second call finds it waiting.
  auto to = redirect();
  auto second = begin_sign_in();
  EXPECT_TRUE(page().wait_until([&](const auto&) { return page().events("auth:waiting").size() == 2; }));
  EXPECT_EQ(opened(2).size(), 2u);
  auto answer = browse(to, "/callback?state=" + to.state + "&code=c");
  ASSERT_TRUE(answer);
  json value = {{"ok", true}, {"value", FakeService::default_user()}};
  EXPECT_EQ(wait_reply(first), value);
  EXPECT_EQ(wait_reply(second), value);
  EXPECT_EQ(service.requests_to("/api/app/auth/start").size(), 1u);
  EXPECT_EQ(service.requests_to("/api/app/auth/token").size(), 1u);
}

TEST_F(SignInTest, CancelEndsTheAttemptOnceItWaits) {
  start();
  // With no attempt to end, cancelling still succeeds with null.
  auto none = call("auth_cancel");
  EXPECT_TRUE(none.ok && none.value.is_null());

  // Holding back the start answer places the cancel before the attempt has a page to wait for. The
  // command is answered at once all the same, and the attempt ends with "cancelled" after the
  // release.
  service.stall(Endpoint::start);
  auto channel = begin_sign_in();
  ASSERT_TRUE(service.wait_for_requests("/api/app/auth/start", 1));
  auto cancel = call("auth_cancel");
  EXPECT_TRUE(cancel.ok && cancel.value.is_null());
  // A new sign-in starts at once while the old one still waits for its start answer.
  auto fresh = begin_sign_in();
  // The second start request proves that the new sign-in did not join the cancelled attempt, as it
  // would have joined a live one.
  ASSERT_TRUE(service.wait_for_requests("/api/app/auth/start", 2));
  service.release(Endpoint::start);
  EXPECT_EQ(wait_reply(channel), (json{{"ok", false}, {"error", "cancelled"}}));
  // The browser was opened for the cancelled attempt all the same.
  EXPECT_TRUE(page().wait_until([&](const auto&) { return page().events("auth:waiting").size() == 2; }));
  // Both pages have been announced by now, so this cancel meets the new attempt while it waits for
  // its redirect.
  EXPECT_TRUE(call("auth_cancel").ok);
  EXPECT_EQ(wait_reply(fresh), (json{{"ok", false}, {"error", "cancelled"}}));
  EXPECT_FALSE(stored_login());
}

TEST(DeviceName, HostNamesBecomeDeviceNames) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  // An absent or empty host gives LocalHost, while one made only of spaces is trimmed to nothing
  // and gives Linux, so the two kinds of empty must be kept apart. Trimming also covers Unicode
  // spaces such as U+00A0 and U+3000.
  const Case cases[] = {
      {"builder", "builder"},
      {"  desk  ", "desk"},
      {"\u00A0desk\u3000", "desk"},
      {"   ", "Linux"},
      {"", "LocalHost"},
      {std::nullopt, "LocalHost"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from(c.host), c.name) << c.host.value_or("(none)");
  // The limit of 80 counts characters, not bytes: each letter takes two bytes, so 200 bytes are
  // cut to 160 and no letter is split.
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "ж";
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "ж";
  EXPECT_EQ(device_name_from(cyrillic), cut);
}

}  // namespace
}  // namespace velmo

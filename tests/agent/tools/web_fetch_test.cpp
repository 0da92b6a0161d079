// WebFetch against loopback servers. The table policy plays the public internet: its names lead
// to 127.0.0.1, which it counts as public, so no name query leaves the machine.
#include "agent/tools/web_fetch.hpp"

#include "agent/tools/tool_result.hpp"
#include "runtime/task.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::tools {
namespace web_fetch_test {

using namespace std::chrono_literals;
using velmo::testing::FakeHttpServer;

// The refusal text after the host. Tests put the host in front of it in the form they expect the
// message to show.
const std::string kInternal =
    " — адрес во внутренней сети; такие страницы агент не открывает (для своих серверов — curl через Bash)";

// mixed.test pairs a public address with a private one, to show that one internal address is
// enough to refuse the name. A name missing from the table fails to resolve, as nowhere.test does
// below. The certificate file matters just for the HTTPS test.
WebFetchOptions table_options(std::optional<std::filesystem::path> ca_file = std::nullopt) {
  return {std::make_shared<const TableAddressPolicy>(std::map<std::string, std::vector<std::string>>{
              {"site.test", {"127.0.0.1"}},
              {"fetch.test", {"127.0.0.1"}},
              {"mixed.test", {"203.0.113.5", "192.168.1.10"}},
          }),
          std::move(ca_file)};
}

// The empty stop token can never be triggered, so a call made through here ends by its own result.
ToolOutput fetch(const std::string& url, const WebFetchOptions& options = table_options()) {
  return web_fetch_call(nlohmann::json{{"url", url}}, {}, options);
}

void site_routes(httplib::Server& s) {
  s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>t</title></head><body><p>Hello</p></body></html>", "text/html; charset=utf-8");
  });
  s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  // The number in the path is how many redirects are still to come: /hop/5 leads through 4, 3, 2
  // and 1 to /hop/0, which answers.
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(left - 1));
  });
  // A relative target is resolved against the current URL: from /deep/er/start, "../landing"
  // becomes /deep/landing.
  s.Get("/deep/er/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("../landing", 307); });
  s.Get("/deep/landing",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
  s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 301; });
  s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://site.test/x"); });
  s.Get("/to-internal", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://10.1.2.3/"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<p>gone</p>", "text/html");
  });
  // The angle brackets and the leading space must come back untouched, since a JSON body is not
  // treated as HTML.
  s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(" <not>{\"a\": 1}</not>", "application/json");
  });
  // Declared as plain text but starting with a tag after a line feed; the expected "a\nb" shows
  // that such a body is converted as HTML all the same.
  s.Get("/markup",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("\n<p>a</p><p>b</p>", "text/plain"); });
  s.Get("/png", [](const httplib::Request&, httplib::Response& res) {
    // The explicit length of 10 keeps the two NUL bytes at the end; a string built from the
    // literal alone would stop at the first of them.
    res.set_content(std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png");
  });
}

TEST(WebFetch, RequestsRedirectsAndContentKinds) {
  FakeHttpServer server(site_routes);
  const auto site = [&](std::string_view path) { return server.url(path, "site.test"); };
  struct Case {
    std::string url;
    std::string text;
    bool is_error;
    // Refusals and failures without a final answer leave meta null, which dumps as "null". The 404
    // case has a meta, but without chars, as no text was taken from the page.
    std::string meta;  // compact JSON, members in order
    int connections;
  };
  // Five redirects are followed, so /hop/5 takes six connections and arrives. /hop/6 also takes
  // six, but the sixth answer, from /hop/1, is one more redirect and ends the call. The URL in the
  // text and in meta is the one finally reached, and chars counts the page text without that
  // heading: " <not>{"a": 1}</not>" is 20.
  const std::vector<Case> cases = {
      {"  " + site("/page") + "\n", site("/page") + "\n\nHello", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":5}})", site("/page")), 1},
      {site("/agent"), site("/agent") + "\n\nMozilla/5.0 (compatible; Velmo-Agent)", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":37}})", site("/agent")), 1},
      {site("/hop/5"), site("/hop/0") + "\n\narrived", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":7}})", site("/hop/0")), 6},
      {site("/hop/6"), "слишком много перенаправлений", true, "null", 6},
      {site("/deep/er/start"), site("/deep/landing") + "\n\nlanded", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":6}})", site("/deep/landing")), 2},
      {site("/no-location"), "перенаправление без адреса (301 Moved Permanently)", true, "null", 1},
      {site("/to-ftp"), "перенаправление не на http(s)", true, "null", 1},
      {site("/to-internal"), "10.1.2.3" + kInternal, true, "null", 1},
      {site("/missing"), "сервер ответил 404 Not Found", true,
       fmt::format(R"({{"url":"{}","status":404}})", site("/missing")), 1},
      {site("/json"), site("/json") + "\n\n <not>{\"a\": 1}</not>", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":20}})", site("/json")), 1},
      {site("/markup"), site("/markup") + "\n\na\nb", false,
       fmt::format(R"({{"url":"{}","status":200,"chars":3}})", site("/markup")), 1},
      {site("/png"), "это не текст (image/png) — скачайте файл командой и прочитайте его", true, "null", 1},
      {server.url("/page", "mixed.test"), "mixed.test указывает и на внутреннюю сеть — не открываю", true, "null", 0},
      {server.url("/page", "nowhere.test"), "сервер nowhere.test не найден: Name or service not known", true, "null",
       0},
      {server.url("/page", "10.1.2.3"), "10.1.2.3" + kInternal, true, "null", 0},
      {"ftp://x", "нужна ссылка http(s)://…", true, "null", 0},
      {"word", "нужна ссылка http(s)://…", true, "null", 0},
      {" \n", "не задано поле «url»", true, "null", 0},
  };
  for (const Case& c : cases) {
    // The server's counter runs on through the whole table, so each case compares it with the
    // value just before its own fetch.
    const int before = server.connections();
    const ToolOutput output = fetch(c.url);
    EXPECT_EQ(output.text, c.text) << c.url;
    EXPECT_EQ(output.is_error, c.is_error) << c.url;
    EXPECT_EQ(output.meta.dump(), c.meta) << c.url;
    EXPECT_EQ(server.connections() - before, c.connections) << c.url;
  }
  // A missing field and one that is not a string give the same message as a blank URL.
  EXPECT_EQ(web_fetch_call(nlohmann::json::object(), {}, table_options()).text, "не задано поле «url»");
  EXPECT_EQ(web_fetch_call(nlohmann::json{{"url", 7}}, {}, table_options()).text, "не задано поле «url»");
}

// The real policy: loopback is internal however it is written, and refused before connecting.
TEST(WebFetch, LoopbackIsRefusedBeforeAnyConnection) {
  FakeHttpServer server(site_routes);
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {"0x7f.1", "127.0.0.1"},    {"2130706433", "127.0.0.1"},
      {"127.1", "127.0.0.1"},     {"[::1]", "[::1]"},
      {"LOCALHOST", "localhost"},
  };
  for (const Case& c : cases) {
    // Passes no options, which is what brings in the default policy in place of the table.
    const ToolOutput output = web_fetch_call(nlohmann::json{{"url", server.url("/page", c.host)}}, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text, c.shown + kInternal);
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(fetch(server.url("/page")).is_error);  // the server was there all along
}

// The body is read until more than 2 MiB have come: the rest of this page is sent only after the
// fetch has ended, so a fetch that read on would wait for it.
TEST(WebFetch, ReadingStopsAtTheChunkThatCrossesTwoMebibytes) {
  // Exactly 2 MiB, which is 32 pieces of 65536 bytes. That total alone doesn't exceed the limit;
  // the next 1000 bytes do.
  constexpr std::size_t kFirst = 2097152;
  constexpr std::size_t kCrossing = 1000;
  // The route needs the server's hold(), but the lambda is built before the server exists. The
  // pointer is captured by reference and set after construction, before the first request can use
  // it.
  FakeHttpServer* serving = nullptr;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
        const std::string piece(65536, 'a');
        for (std::size_t sent = 0; sent < kFirst; sent += piece.size()) sink.write(piece.data(), piece.size());
        sink.write(piece.data(), kCrossing);
        serving->hold();
        const std::string rest(3000000 - kFirst - kCrossing, 'b');
        sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
  });
  serving = &server;
  const ToolOutput output = fetch(server.url("/big", "site.test"));
  ASSERT_FALSE(output.is_error) << output.text;
  // chars reports all the text that was read, 2097152 + 1000 = 2098152, although the output shows
  // just its beginning.
  EXPECT_EQ(output.meta["chars"], kFirst + kCrossing);
  EXPECT_TRUE(output.text.ends_with(std::string(100, 'a') + "\n… [страница обрезана]"));
}

TEST(WebFetch, LongTextIsCutAtSixtyThousandCharacters) {
  // Declared before the server, whose routes capture it by reference, so it is destroyed after the
  // server.
  std::string text;
  // This letter takes two bytes in UTF-8, so the text is 60001 characters but 120002 bytes, which
  // tells a limit on characters from one on bytes. Below, substr(2) drops one whole letter and
  // leaves exactly 60000.
  for (int i = 0; i < 60001; ++i) text += "ж";
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get("/long", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
    s.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(text.substr(2), "text/plain; charset=utf-8");
    });
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/long"); });
  });
  const std::string final_url = server.url("/long", "site.test");
  const ToolOutput cut = fetch(server.url("/start", "site.test"));
  ASSERT_FALSE(cut.is_error) << cut.text;
  EXPECT_EQ(cut.text, final_url + "\n\n" + text.substr(2) + "\n… [страница обрезана]");
  // The count is of the page before the cut: 60001, not the 60000 that are shown.
  EXPECT_EQ(cut.meta.dump(), fmt::format(R"({{"url":"{}","status":200,"chars":60001}})", final_url));

  const ToolOutput whole = fetch(server.url("/exact", "site.test"));
  // A text of exactly the limit comes back whole and without the notice.
  EXPECT_EQ(whole.text, server.url("/exact", "site.test") + "\n\n" + text.substr(2));
  EXPECT_EQ(whole.meta["chars"], 60000);
}

// A name lookup that hangs does not hold the call past its stop.
TEST(WebFetch, StopCutsAHangingLookupShort) {
  // A policy whose lookup tells the test that it has begun and then blocks. It takes no stop
  // token, so the waiting caller has to give up on it by itself. The members are mutable because
  // resolve is const.
  struct HangingResolver final : AddressPolicy {
    bool is_internal(const IpAddress&) const override { return false; }
    Result<std::vector<IpAddress>> resolve(const std::string&, int) const override {
      std::unique_lock lock(mutex);
      asked = true;
      changed.notify_all();
      // The flag in the predicate guards against spurious wakeups, and the 60 seconds let the
      // thread end even if the test never releases it.
      changed.wait_for(lock, 60s, [&] { return released; });
      return fail("released");
    }
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool asked = false;
    mutable bool released = false;
  };
  // Shared ownership lets the call's options keep the resolver alive on their own account, as the
  // lookup may still be using it when the call has returned.
  auto resolver = std::make_shared<HangingResolver>();
  std::stop_source stop;
  // The call runs in a task of its own, which leaves this thread free to request the stop while
  // the lookup hangs.
  auto call = rt::spawn("fetch-call", [&] {
    return web_fetch_call(nlohmann::json{{"url", "http://hangs.test/"}}, stop.get_token(), {resolver, std::nullopt});
  });
  {
    std::unique_lock lock(resolver->mutex);
    // Waits until the lookup is under way; a stop requested earlier could end the call before it
    // reached the lookup, and the test would prove nothing.
    ASSERT_TRUE(resolver->changed.wait_for(lock, 30s, [&] { return resolver->asked; }));
  }
  stop.request_stop();
  // The 30 seconds are shorter than the resolver's 60, so a call that merely sat out the lookup
  // would miss this deadline and fail the test.
  auto outcome = call.join(std::stop_token{}, rt::Timeout(30s));
  {
    std::lock_guard lock(resolver->mutex);
    // Releases the lookup before the assertions, so that its thread can finish even when one of
    // them ends the test early.
    resolver->released = true;
    resolver->changed.notify_all();
  }
  ASSERT_TRUE(outcome) << "the call did not end at its stop";
  EXPECT_TRUE(outcome->value().is_error);
  EXPECT_EQ(outcome->value().text, "cancelled");
}

// Made with openssl: a certificate authority and a certificate for "fetch.test" that it signed,
// and a self-signed certificate for the same name.
struct TestCertificates {
  explicit TestCertificates(const velmo::testing::TempDir& dir) : folder(dir.path()) {
    // -nodes leaves the keys without a passphrase, so openssl doesn't stop to ask for one.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The commands are chained with &&, so the first failure ends the run. The signed certificate
    // gets its DNS name from san.cnf at signing time, the self-signed one directly from -addext.
    const std::string commands = fmt::format(
        "cd '{0}' && printf 'subjectAltName=DNS:fetch.test\\n' > san.cnf"
        " && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=Velmo-Test-CA"
        " && openssl req {1} -keyout server.key -out server.csr -subj /CN=fetch.test"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.cnf"
        " && openssl req -x509 {1} -keyout self.key -out self.pem -days 2 -subj /CN=fetch.test"
        " -addext subjectAltName=DNS:fetch.test",
        folder.string(), key);
    // The parentheses send the output of the whole chain to openssl.log, which the test prints on
    // failure. The outcome is kept in a field because a constructor can't use ASSERT itself.
    made = std::system(("(" + commands + ") > openssl.log 2>&1").c_str()) == 0;
  }
  std::filesystem::path folder;
  bool made = false;
};

TEST(WebFetch, HttpsThroughThePinKeepsTheNameForTheCertificate) {
  velmo::testing::TempDir dir;
  const TestCertificates certificates(dir);
  ASSERT_TRUE(certificates.made) << velmo::testing::read_file(dir / "openssl.log");
  const auto routes = [](httplib::Server& s) {
    s.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<p>secure " + req.get_header_value("Host") + "</p>", "text/html");
    });
  };
  // Both certificates carry the same name and differ in who signed them, so the refusal of the
  // second comes from the missing trust and not from a wrong name.
  FakeHttpServer signed_server({dir / "server.pem", dir / "server.key"}, routes);
  FakeHttpServer self_signed({dir / "self.pem", dir / "self.key"}, routes);
  const WebFetchOptions options = table_options(dir / "ca.pem");

  const std::string url = signed_server.url("/", "fetch.test");
  const ToolOutput page = fetch(url, options);
  EXPECT_EQ(page.text, fmt::format("{}\n\nsecure fetch.test:{}", url, signed_server.port()));
  EXPECT_FALSE(page.is_error);

  const std::string refused_url = self_signed.url("/", "fetch.test");
  const ToolOutput refused = fetch(refused_url, options);
  EXPECT_TRUE(refused.is_error);
  // Just the start of the message is compared, leaving the reason after the colon open.
  EXPECT_TRUE(refused.text.starts_with(fmt::format("не удалось открыть {}: ", refused_url))) << refused.text;
  // One connection shows that the server was reached, that the refusal came after connecting, and
  // that the fetch wasn't tried again.
  EXPECT_EQ(self_signed.connections(), 1);
}

}  // namespace web_fetch_test
}  // namespace velmo::tools

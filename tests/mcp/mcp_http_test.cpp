// The streamable HTTP transport against a fake server on 127.0.0.1: the headers of each POST, the
// session id, JSON and event-stream answers, error statuses, redirects and the time limit.
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_http.hpp"

#include "support/http_server.hpp"
#include "support/resident_peak.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>

namespace velmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the fake saw of one POST.
struct SeenPost {
  std::string path;
  std::string method;
  std::string rpc_method;  // the message's "method"
  // Stays empty when the header is absent, so a case can tell no session from an empty one.
  std::optional<std::string> session;
  std::string user_agent;
  // One element per Accept header line, in the order received, because the header may be repeated.
  std::vector<std::string> accepts;
};

// Declared ahead because an Answer takes the fake by reference while the fake's constructor takes
// an Answer.
class FakeMcpHttp;
using Answer = std::function<void(const httplib::Request&, httplib::Response&, const json& message, FakeMcpHttp&)>;

// Joins a local HTTP server to a real client connection aimed at it. A request made through
// `connection` arrives as a POST, is recorded, and is then given to the case's Answer, which
// decides the whole response. The handler runs on the server's threads while the test reads from
// its own, so m_mutex guards m_seen.
class FakeMcpHttp {
 public:
  // Connecting needs the server's port, so it happens in the body, once every member exists. If
  // connecting fails, a test failure is recorded and `connection` keeps its default value.
  FakeMcpHttp(Answer answer, const json& headers = json::object(), int timeout_ms = 30000,
              std::string_view version = "1.0")
      : m_timeout(timeout_ms), m_answer(std::move(answer)), m_server([this](httplib::Server& server) {
          server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            // With exceptions off, a malformed body gives a discarded value instead of throwing on
            // a server thread. record() then leaves rpc_method empty.
            const json message = json::parse(request.body, nullptr, false);
            // Recorded before the answer is made, so a client that has its response can already
            // find the request in seen().
            record(request, message);
            m_answer(request, response, message, *this);
          });
        }) {
    // The settings go through the real config parser, so the headers and the time limit reach the
    // client the way a user's entry would.
    auto config = parse_mcp_server("a", json{{"url", url("/mcp")}, {"headers", headers}, {"timeout", timeout_ms}});
    EXPECT_TRUE(config) << config.error();
    auto connected = connect_mcp_server(*config, version);
    EXPECT_TRUE(connected) << connected.error();
    if (connected) connection = std::move(*connected);
  }

  // The client goes first, so that no pooled connection keeps the server's workers waiting.
  ~FakeMcpHttp() { connection = {}; }

  std::string url(std::string_view path) const { return m_server.url(path); }
  testing::FakeHttpServer& server() { return m_server; }
  // Returns a copy made under the lock, so a test can index it while the server may still be
  // appending.
  std::vector<SeenPost> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  // Gives the call the same limit as the parsed config, so a case sets its timeout in one place.
  Result<json> request(std::string_view method) { return mcp_send_request(connection, method, std::nullopt, m_timeout); }
  Status notify() { return mcp_send_notification(connection, "notifications/initialized", std::nullopt, m_timeout); }

  McpConnection connection;

 private:
  void record(const httplib::Request& request, const json& message) {
    SeenPost seen;
    seen.path = request.path;
    seen.method = request.method;
    seen.user_agent = request.get_header_value("User-Agent");
    // Both checks come before the lookup, since operator[] on a const json object must not be
    // given a missing key.
    if (message.is_object() && message.contains("method")) seen.rpc_method = message["method"];
    if (request.has_header("Mcp-Session-Id")) seen.session = request.get_header_value("Mcp-Session-Id");
    // Reads by index, because get_header_value without one returns just the first of several
    // lines.
    for (std::size_t i = 0; i < request.get_header_value_count("Accept"); ++i)
      seen.accepts.push_back(request.get_header_value("Accept", i));
    // The lock covers the append alone, as the entry was built in a local.
    std::lock_guard lock(m_mutex);
    m_seen.push_back(std::move(seen));
  }

  std::chrono::milliseconds m_timeout;
  Answer m_answer;
  std::mutex m_mutex;
  std::vector<SeenPost> m_seen;
  // Must stay the last member: it is built after the answer, mutex and list that its handler uses,
  // and destroyed before them.
  testing::FakeHttpServer m_server;
};

// Echoes the request's id, without which the client would reject the reply. A message with id 1
// gives {"id":1,"jsonrpc":"2.0","result":{"ok":true}}; one without an id, such as a notification,
// gets a null id. The message must be a JSON object, since value() throws on other types.
std::string reply_text(const json& message) {
  return json{{"id", message.value("id", json())}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}}.dump();
}

// Has no id, so it can never count as the reply to a request.
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})";

Answer json_reply() {
  return [](const httplib::Request&, httplib::Response& response, const json& message, FakeMcpHttp&) {
    response.set_content(reply_text(message), "application/json");
  };
}

// The body is built anew for each POST from the message received, which lets a stream carry the
// matching id. Both arguments are captured by value because the Answer outlives this call.
Answer event_stream(std::function<std::string(const json&)> body, std::string type = "text/event-stream") {
  return [body, type](const httplib::Request&, httplib::Response& response, const json& message, FakeMcpHttp&) {
    response.set_content(body(message), type);
  };
}

Answer status(int code, std::string body) {
  return [code, body](const httplib::Request&, httplib::Response& response, const json&, FakeMcpHttp&) {
    response.status = code;
    // An empty body sets no content type either, so the client sees neither JSON nor an event
    // stream.
    if (!body.empty()) response.set_content(body, "text/plain");
  };
}

// The ASSERT guards the dereference below it. It returns from this helper alone, so the calling
// check goes on after a failure.
void expect_ok(const Result<json>& reply) {
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json({{"ok", true}}));
}

void expect_error(const Result<json>& reply, const std::string& error) {
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), error);
}

// One row of the table: how the server answers and what the client must then show. The last two
// fields have defaults, so a row names them just when it needs a configured header or a shorter
// limit.
struct HttpCase {
  const char* name;
  Answer answer;
  std::function<void(FakeMcpHttp&)> check;
  json headers = json::object();
  int timeout_ms = 30000;
};

TEST(McpHttp, Exchanges) {
  // A second origin for the redirect case. It is declared before the table because two lambdas
  // there hold it by reference.
  testing::FakeHttpServer elsewhere([](httplib::Server& server) {
    server.Post(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  });
  const HttpCase cases[] = {
      {"the session id",
       [](const httplib::Request&, httplib::Response& response, const json& message, FakeMcpHttp&) {
         if (message["method"] == "initialize") response.set_header("Mcp-Session-Id", "abc");
         // The second answer offers an id with non-ASCII bytes. The third POST must still carry
         // "abc", so such a value may not replace the one held.
         if (message["method"] == "tools/list") response.set_header("Mcp-Session-Id", "ab\xC3\xA9");
         response.set_content(reply_text(message), "application/json");
       },
       [](FakeMcpHttp& fake) {
         expect_ok(fake.request("initialize"));
         expect_ok(fake.request("tools/list"));
         EXPECT_TRUE(fake.notify());
         const auto seen = fake.seen();
         ASSERT_EQ(seen.size(), 3u);
         EXPECT_EQ(seen[0].session, std::nullopt);
         EXPECT_EQ(seen[1].session, "abc");
         EXPECT_EQ(seen[2].session, "abc");
       }},
      {"202 with an empty body", status(202, ""),
       [](FakeMcpHttp& fake) {
         // The same 202 answer satisfies a notification, which expects no reply, and fails a
         // request, which does.
         EXPECT_TRUE(fake.notify());
         expect_error(fake.request("tools/list"), "MCP прислал ни JSON, ни text/event-stream");
       }},
      {"an event stream in another letter case",
       event_stream([](const json& m) { return "event: message\ndata: " + reply_text(m) + "\n\n"; },
                    "Text/Event-Stream; charset=utf-8"),
       [](FakeMcpHttp& fake) { expect_ok(fake.request("tools/list")); }},
      {"a notification, then the reply",
       event_stream([](const json& m) { return "data: " + kNotification + "\n\ndata: " + reply_text(m) + "\n\n"; }),
       [](FakeMcpHttp& fake) { expect_ok(fake.request("tools/list")); }},
      {"a server's request with the same id, then the reply",
       event_stream([](const json& m) {
         // Has the id of the waiting request but also a "method", which makes it a request from
         // the server. A client matching on the id alone would end here without a result.
         const json ask = {{"id", m["id"]}, {"jsonrpc", "2.0"}, {"method", "roots/list"}};
         return "data: " + ask.dump() + "\n\ndata: " + reply_text(m) + "\n\n";
       }),
       [](FakeMcpHttp& fake) { expect_ok(fake.request("tools/list")); }},
      {"a stream without the reply", event_stream([](const json&) { return "data: " + kNotification + "\n\n"; }),
       [](FakeMcpHttp& fake) { expect_error(fake.request("tools/list"), "MCP SSE-поток закончился без ответа"); }},
      {"the reply without the final blank line", event_stream([](const json& m) { return "data: " + reply_text(m); }),
       [](FakeMcpHttp& fake) { expect_ok(fake.request("tools/list")); }},
      {"401", status(401, " Unauthorized \n"),
       [](FakeMcpHttp& fake) {
         // The text is the status, its reason phrase and the body with the surrounding blanks cut
         // off.
         expect_error(fake.request("tools/list"), "MCP HTTP 401 Unauthorized: Unauthorized");
         EXPECT_FALSE(fake.notify());
       }},
      {"500 with an empty body", status(500, ""),
       [](FakeMcpHttp& fake) {
         expect_error(fake.request("tools/list"), "MCP HTTP 500 Internal Server Error: пустой ответ");
       }},
      {"a redirect to another port",
       [&elsewhere](const httplib::Request&, httplib::Response& response, const json&, FakeMcpHttp&) {
         // A 307 keeps the method and body, so following it would send the message, with its
         // headers, to another origin.
         response.set_redirect(elsewhere.url("/mcp"), 307);
         response.set_content("moved", "text/plain");
       },
       [&elsewhere](FakeMcpHttp& fake) {
         expect_error(fake.request("tools/list"), "MCP HTTP 307 Temporary Redirect: moved");
         // Checks that no connection was even opened, which is stricter than finding no request
         // there.
         EXPECT_EQ(elsewhere.connections(), 0);
       }},
      {"five redirects within the origin",
       [](const httplib::Request& request, httplib::Response& response, const json&, FakeMcpHttp&) {
         // Takes the hop number from the path: "/mcp" is 0, and "/r3" gives 3 and so redirects to
         // "/r4". The chain has no end of its own, so the client has to stop it.
         const int hop = request.path == "/mcp" ? 0 : std::stoi(request.path.substr(2));
         response.set_redirect("/r" + std::to_string(hop + 1), 307);
         response.set_content("from " + request.path, "text/plain");
       },
       [](FakeMcpHttp& fake) {
         // The posts go to /mcp, /r1, /r2, /r3 and /r4. Four redirects are followed, and the fifth
         // answer is reported as the error with its own body.
         expect_error(fake.request("tools/list"), "MCP HTTP 307 Temporary Redirect: from /r4");
         const auto seen = fake.seen();
         ASSERT_EQ(seen.size(), 5u);
         EXPECT_EQ(seen[4].path, "/r4");
         EXPECT_EQ(seen[4].method, "POST");
         // The JSON-RPC message must survive each hop, not just the POST method.
         EXPECT_EQ(seen[4].rpc_method, "tools/list");
       }},
      {"a JSON array", status(200, "[]"),
       [](FakeMcpHttp& fake) { expect_error(fake.request("tools/list"), "MCP прислал ответ с чужим id"); }},
      {"a configured Accept beside ours", json_reply(),
       [](FakeMcpHttp& fake) {
         expect_ok(fake.request("tools/list"));
         // The configured value and the client's own arrive as two header lines, the configured
         // one first.
         EXPECT_EQ(fake.seen().at(0).accepts,
                   (std::vector<std::string>{"application/json", "application/json, text/event-stream"}));
         EXPECT_EQ(fake.seen().at(0).user_agent, "Velmo-Desktop/1.0");
       },
       json{{"Accept", "application/json"}}},
      {"a configured user agent", json_reply(),
       [](FakeMcpHttp& fake) {
         expect_ok(fake.request("tools/list"));
         // The config spells the name in lower case and the fake reads it as "User-Agent"; header
         // names ignore case.
         EXPECT_EQ(fake.seen().at(0).user_agent, "mine");
       },
       json{{"user-agent", "mine"}}},
      {"no answer within the limit",
       [](const httplib::Request&, httplib::Response& response, const json& message, FakeMcpHttp& fake) {
         fake.server().hold();
         response.set_content(reply_text(message), "application/json");
       },
       [](FakeMcpHttp& fake) {
         auto reply = fake.request("tools/list");
         ASSERT_FALSE(reply);
         // Whichever of the request's three limits of 300 ms tells first.
         const std::set<std::string> timeouts{"MCP HTTP: no complete response head within 300 ms",
                                              "MCP HTTP: no data received for 300 ms",
                                              "MCP HTTP: the request took longer than its time limit"};
         EXPECT_TRUE(timeouts.contains(reply.error())) << reply.error();
       },
       json::object(), 300},
  };
  for (const HttpCase& c : cases) {
    // Names the row in failures raised inside the shared helpers, whose own line would not tell
    // which case ran.
    SCOPED_TRACE(c.name);
    // A new fake for each row, so seen() starts empty and no session id carries over.
    FakeMcpHttp fake(c.answer, c.headers, c.timeout_ms);
    c.check(fake);
  }
}

TEST(McpHttp, UserAgentNamesTheVersion) {
  FakeMcpHttp fake(json_reply(), json::object(), 30000, "9.8.7");
  // The version differs from the constructor's default of 1.0, so a fixed string in the client
  // could not pass.
  expect_ok(fake.request("tools/list"));
  EXPECT_EQ(fake.seen().at(0).user_agent, "Velmo-Desktop/9.8.7");
}

// An answer that streams 100 MiB of one event ends the exchange instead of being held.
TEST(McpHttp, AnEventWithoutEndIsCapped) {
  // Taken before the fake exists. Server and client share this process, so the later difference
  // covers both.
  const long before = testing::resident_peak_kib();
  FakeMcpHttp fake([](const httplib::Request&, httplib::Response& response, const json&, FakeMcpHttp&) {
    response.set_chunked_content_provider("text/event-stream", [sent = 0](std::size_t, httplib::DataSink& sink) mutable {
      // "data: " is 6 bytes and the filler 1048576 - 6, so a piece is exactly 1 MiB. It holds no
      // line break, so the pieces join into one line and the event never ends.
      static const std::string piece = "data: " + std::string((1 << 20) - 6, 'a');
      // Calls 0 to 99 each write a piece, and the next one ends the body: 100 MiB in all if the
      // client reads that far.
      if (sent++ == 100) {
        sink.done();
        return true;
      }
      // A failed write returns false, which stops the provider once the client has hung up.
      return sink.write(piece.data(), piece.size());
    });
  });
  auto reply = fake.request("tools/list");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("MCP SSE: ")) << reply.error();
  const long grown_mib = (testing::resident_peak_kib() - before) / 1024;
  // Holding the whole event would take at least 100 MiB, so smaller growth shows that the client
  // gave up early.
  EXPECT_LT(grown_mib, 100) << "the peak grew by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace velmo

/*
 * Drives the page's "api" call against a fake site and checks both the reply the page gets and the
 * request the site receives. A call is first checked for a login, an allowed address and a valid
 * method, and one that fails these never reaches the network. Once the site has answered, its
 * status and data go back as a successful reply whatever the status, and only a broken exchange
 * becomes an error. A 401 also removes the stored login, so later calls stop at the first check.
 */
#include "api/api_request.hpp"

#include "support/account_fixture.hpp"

namespace velmo {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using Endpoint = testing::FakeService::Endpoint;

class ApiTest : public testing::AccountTest {
 protected:
  // The body key is left out unless a body is given, so that a call without a body can be told
  // from one with an empty body.
  json api(std::string method, std::string path, std::optional<json> body = {}) {
    json payload = {{"method", std::move(method)}, {"path", std::move(path)}};
    if (body) payload["body"] = *body;
    return reply("api", std::move(payload));
  }
};

// The two shapes of a reply: "ok" says whether the site answered at all, not whether it was
// content. A 502 with a body still goes into answered().
json failed(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }
json answered(int status, json data) { return {{"ok", true}, {"value", {{"status", status}, {"data", std::move(data)}}}}; }

TEST_F(ApiTest, RefusedCallsSendNothing) {
  start();
  EXPECT_EQ(api("GET", "/api/x"), failed("не выполнен вход"));
  // The running program is destroyed before the next one starts, so that the second start reads
  // the stored token afresh.
  program = nullptr;
  start(std::string(kStoredToken));
  struct Case {
    std::string method, path;
    json reply;
  };
  // Dot segments are refused anywhere in the path, also when percent-encoded, as are backslashes.
  // The path must begin with /api/, and a leading // would name another host. The last case has a
  // good path, so its error can only come from the space in the method.
  const Case cases[] = {
      {"get", "/api/../x", failed("недопустимый адрес API: /api/../x")},
      {"GET", "/api/a/../../x", failed("недопустимый адрес API: /api/a/../../x")},
      {"GET", "/api/%2e%2e/x", failed("недопустимый адрес API: /api/%2e%2e/x")},
      {"GET", "/api\\x", failed("недопустимый адрес API: /api\\x")},
      {"GET", "/x/api/", failed("недопустимый адрес API: /x/api/")},
      {"GET", "//evil.example/api/x", failed("недопустимый адрес API: //evil.example/api/x")},
      {"GE T", "/api/x", failed("недопустимый метод")},
  };
  for (const auto& c : cases) EXPECT_EQ(api(c.method, c.path), c.reply) << c.method << " " << c.path;
  // The fake site lives on across both starts, so this covers the signed-out call as well as the
  // table.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiTest, AnswersOfAnyKindAreData) {
  start(std::string(kStoredToken));
  struct Case {
    const char* name;
    FakeAnswer answer;
    json reply;
  };
  // Data that is not JSON comes back as a string, an empty body as "". Text in another charset is
  // converted: the six windows-1251 bytes become Привет in UTF-8. A null reply marks the case
  // where the connection breaks and only the start of the error is fixed.
  const Case cases[] = {
      {"json", FakeAnswer::json(200, {{"a", 1}}), answered(200, {{"a", 1}})},
      {"empty 204", FakeAnswer{.status = 204, .body = ""}, answered(204, "")},
      {"html error", FakeAnswer{.status = 502, .body = "<h1>Bad</h1>", .content_type = "text/html"},
       answered(502, "<h1>Bad</h1>")},
      {"own charset", FakeAnswer{.status = 200, .body = "\xcf\xf0\xe8\xe2\xe5\xf2", .content_type = "text/plain; charset=windows-1251"},
       answered(200, "Привет")},
      {"cut short", FakeAnswer{.status = 200, .body = "{", .cut_short = true}, nullptr},
  };
  for (const auto& c : cases) {
    service.set_answer(Endpoint::other, c.answer);
    json got = api("GET", "/api/images/list?page=2&q=a+b");
    if (c.reply.is_null()) {
      EXPECT_EQ(got["ok"], false) << c.name;
      EXPECT_TRUE(got["error"].get<std::string>().starts_with("ошибка связи: ")) << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.name;
    }
  }
  auto sent = service.last_request_to("/api/images/list");
  ASSERT_TRUE(sent);
  // The query goes out exactly as the page wrote it, with the + not encoded again.
  EXPECT_EQ(sent->target, "/api/images/list?page=2&q=a+b");
}

TEST_F(ApiTest, HeadersFollowTheMethodAndTheBody) {
  start(std::string(kStoredToken));
  // A POST without a body and a GET with one show which header follows what: Origin goes with the
  // method, Content-Type with the body.
  EXPECT_EQ(api("POST", "/api/a"), answered(200, json::object()));
  EXPECT_EQ(api("GET", "/api/b", json{{"q", 1}}), answered(200, json::object()));
  auto post = service.last_request_to("/api/a");
  auto get = service.last_request_to("/api/b");
  ASSERT_TRUE(post && get);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->header("Content-Type"), "");
  EXPECT_EQ(post->header("Origin"), service.site());
  EXPECT_EQ(post->header("Cookie"), "qvx_session=" + std::string(kStoredToken));
  EXPECT_EQ(get->header("Content-Type"), "application/json");
  // The fake's server does not read a GET's body; its length shows that it went.
  EXPECT_EQ(get->header("Content-Length"), std::to_string(json{{"q", 1}}.dump().size()));
  EXPECT_EQ(get->header("Origin"), "");
  EXPECT_TRUE(get->header("User-Agent").starts_with("Velmo-Desktop/")) << get->header("User-Agent");
}

TEST_F(ApiTest, A401SignsOutAndIsStillAReply) {
  start(std::string(kStoredToken));
  service.set_answer(Endpoint::other, FakeAnswer::json(401, {{"error", "нужно войти"}}));
  // The page still gets the site's own answer to this call, though the login is removed at the
  // same time. The next call fails without one.
  EXPECT_EQ(api("GET", "/api/x"), answered(401, {{"error", "нужно войти"}}));
  EXPECT_FALSE(stored_login());
  EXPECT_EQ(api("GET", "/api/x"), failed("не выполнен вход"));
}

TEST(ApiErrors, TextsOfFailures) {
  // A string under "error" wins even when it is empty. If the value is not a string, or the body
  // is not an object, the text is made from the status.
  EXPECT_EQ(site_error_text(json{{"error", "нет места"}}, 507), "нет места");
  EXPECT_EQ(site_error_text(json{{"error", ""}}, 400), "");
  EXPECT_EQ(site_error_text(json{{"error", 5}}, 400), "сайт ответил ошибкой 400");
  EXPECT_EQ(site_error_text(json("text"), 503), "сайт ответил ошибкой 503");
  EXPECT_EQ(network_error_text({http::ErrorKind::Timeout, "t", "t"}), "сайт не ответил вовремя");
  EXPECT_EQ(network_error_text({http::ErrorKind::ConnectTimeout, "t", "t"}), "сайт не ответил вовремя");
  EXPECT_EQ(network_error_text({http::ErrorKind::Connect, "c", "c"}), "нет связи с сайтом");
  // Kinds without a text of their own show the error's message, here "broken pipe", and not its
  // code.
  EXPECT_EQ(network_error_text({http::ErrorKind::Other, "broken pipe", "EPIPE"}), "ошибка связи: broken pipe");
}

}  // namespace
}  // namespace velmo

// provider_models through the dispatcher against a fake provider that records what it was asked.
#include "model_list_app.hpp"

#include "providers/endpoints.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmo {
namespace {

using nlohmann::json;
using velmo::testing::FakeHttpServer;
using velmo::testing::ModelListApp;

// One request as the fake saw it.
struct Seen {
  std::string target;  // path and query
  // Keys compare by exact case here, unlike in httplib, so the tests must spell a name as it was
  // sent. If a header is repeated, the last value stays.
  std::map<std::string, std::string> headers;
};

// The fake server's handler runs on a server thread while the test body waits in m_app.models, so
// the reply and the record of requests are shared under m_mutex.
class ProviderModelsTest : public ::testing::Test {
 protected:
  // The reply stays in force for later requests until the next call replaces it.
  void answer(int status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_body = std::move(body);
  }
  // Returns a copy made under the lock, so a test can index into it, even with the inserting
  // operator[] of the header map, without changing the record.
  std::vector<Seen> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::string base(std::string_view path) const { return m_server.url(path); }

  // The mutex, reply and record are declared before m_server because its handler uses them:
  // members are built in this order and destroyed in reverse, so they outlive the server.
  std::mutex m_mutex;
  int m_status = 200;
  std::string m_body;
  std::vector<Seen> m_seen;
  FakeHttpServer m_server{[this](httplib::Server& server) {
    // The pattern matches any path, so a request to a wrong address is recorded and shows up in
    // the target check instead of ending as a 404.
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(m_mutex);
      Seen seen{.target = request.target, .headers = {}};
      for (const auto& [name, value] : request.headers) seen.headers[name] = value;
      m_seen.push_back(std::move(seen));
      response.status = m_status;
      response.set_content(m_body, "application/json");
    });
  }};
  ModelListApp m_app;
};

TEST_F(ProviderModelsTest, ReadsTheListInOrderWithCapabilitiesAndWithoutModelsThatCannotChat) {
  // Repeated ids are dropped by exact case, so the second "b-model" goes and "B-MODEL" stays.
  // Embedding, speech and moderation models are left out whatever their case, as "X-EMBED-1"
  // shows. The number 5 and the blank id are skipped. A capability given as "yes" is not true, and
  // a name equal to the id becomes null.
  answer(200, R"({"object": "list", "data": [
      {"id": "b-model", "architecture": {"input_modalities": ["text", "image"]}, "supported_parameters": ["reasoning"]},
      {"id": "X-EMBED-1"},
      {"id": "a-model", "display_name": "A Model", "capabilities": ["vision", "thinking"]},
      {"model": " c-model ", "name": "c-model", "capabilities": {"vision": true, "reasoning": true}},
      {"id": "B-MODEL", "capabilities": {"vision": "yes"}},
      {"id": "b-model"}, 5, {"id": "  "}, "text-embedding-3", "whisper-1", "tts-1", {"id": "omni-moderation"}]})");
  // The slash at the end of the address must not be doubled: the request below is expected at
  // /v1/models.
  auto models = m_app.models({{"format", "openai"}, {"baseUrl", base("/v1/")}});
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, json::parse(R"([
      {"id": "b-model", "name": null, "vision": true, "reasoning": true},
      {"id": "a-model", "name": "A Model", "vision": true, "reasoning": true},
      {"id": "c-model", "name": null, "vision": true, "reasoning": true},
      {"id": "B-MODEL", "name": null, "vision": false, "reasoning": false}])"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/v1/models");
  EXPECT_EQ(seen()[0].headers["Accept"], "application/json");
  EXPECT_FALSE(seen()[0].headers.contains("Authorization"));

  // A bare list of names, or one under "models"; at most 2000.
  json names = json::array();
  // 2500 names run from m0 to m2499. The cap keeps the first 2000, so the last one left is m1999.
  for (int i = 0; i < 2500; ++i) names.push_back("m" + std::to_string(i));
  answer(200, names.dump());
  models = m_app.models({{"format", "openai"}, {"baseUrl", base("/v1")}});
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 2000u);
  EXPECT_EQ(models->back(), (json{{"id", "m1999"}, {"name", nullptr}, {"vision", false}, {"reasoning", false}}));
  // With no "id" or "model", "name" serves as the id, and the name itself is then reported as
  // null.
  answer(200, R"({"models": [{"name": "only-name"}]})");
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", base("/v1")}}),
            json::parse(R"([{"id": "only-name", "name": null, "vision": false, "reasoning": false}])"));
}

TEST_F(ProviderModelsTest, AnswersThatAreNoListAreRefused) {
  const std::string not_a_list = "провайдер прислал не список моделей — проверьте адрес API";
  // In the first body "data" is not a list, and the valid "models" beside it must not be used in
  // its place. The others are JSON without a list, an HTML page, an empty body and a bare string.
  for (std::string body :
       {R"({"data": {"id": "m"}, "models": ["m"]})", R"({"error": null})", "<html></html>", "", R"("m")"}) {
    answer(200, body);
    EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", base("/v1")}}), fail(not_a_list)) << body;
  }
  // An empty list is still a list: the result is an empty array, not an error.
  answer(200, R"({"data": []})");
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", base("/v1")}}), json::array());
}

TEST_F(ProviderModelsTest, AnthropicListIsAskedUnderV1WithTheQueryAndKeyHeaders) {
  answer(200, R"({"data": [{"type": "model", "id": "model-x", "display_name": "Model X"}], "has_more": false})");
  // The address carries its own query, so /v1/models has to go in before the "?" and limit=1000
  // after x=1. The spaces around the key are trimmed before it is sent, once as x-api-key and once
  // as a bearer token.
  auto models = m_app.models({{"format", "anthropic"}, {"baseUrl", base("/anthropic?x=1")}, {"apiKey", " ak-1 "}});
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, json::parse(R"([{"id": "model-x", "name": "Model X", "vision": false, "reasoning": false}])"));
  // This address already ends in /v1, which must not be added again. No key is given, so neither
  // key header may appear, though the version header still does.
  models = m_app.models({{"format", "anthropic"}, {"baseUrl", base("/api/v1")}});
  ASSERT_TRUE(models) << models.error();

  ASSERT_EQ(seen().size(), 2u);
  Seen keyed = seen()[0];
  EXPECT_EQ(keyed.target, "/anthropic/v1/models?x=1&limit=1000");
  EXPECT_EQ(keyed.headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(keyed.headers["x-api-key"], "ak-1");
  EXPECT_EQ(keyed.headers["Authorization"], "Bearer ak-1");
  Seen keyless = seen()[1];
  EXPECT_EQ(keyless.target, "/api/v1/models?limit=1000");
  EXPECT_EQ(keyless.headers["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(keyless.headers.contains("x-api-key") || keyless.headers.contains("Authorization"));
}

TEST_F(ProviderModelsTest, TheStoredKeyGoesOnlyToItsOwnAddress) {
  answer(200, R"({"data": []})");
  // Saving through the dispatcher stores the address and key that the rows below refer to by id.
  auto saved = m_app.call("provider_save",
                          {{"provider", {{"id", "p"}, {"name", "P"}, {"format", "openai"}, {"baseUrl", base("/v1")}}},
                           {"apiKey", "stored-key-1"}});
  ASSERT_TRUE(saved.ok) << saved.value;

  struct Case {
    json args;
    // No value means the request must carry no Authorization header at all.
    std::optional<std::string> authorization;
  };
  // An id alone brings the saved format, address and key. Blank fields count as not given, and
  // spaces or a closing slash do not make the address a different one. With /other/v1 the stored
  // key stays behind, so it cannot reach a server it was not saved for. A typed key goes to either
  // address and wins over the stored one.
  for (const Case& c : std::initializer_list<Case>{
           {{{"id", "p"}}, "Bearer stored-key-1"},
           {{{"id", " p "}, {"format", "  "}, {"baseUrl", "  " + base("/v1") + "/ "}}, "Bearer stored-key-1"},
           {{{"id", "p"}, {"baseUrl", base("/other/v1")}}, std::nullopt},
           {{{"id", "p"}, {"baseUrl", base("/other/v1")}, {"apiKey", "typed-key"}}, "Bearer typed-key"},
           {{{"id", "p"}, {"apiKey", "typed-key"}}, "Bearer typed-key"},
       }) {
    auto models = m_app.models(c.args);
    ASSERT_TRUE(models) << c.args << models.error();
    // The newest request belongs to this row, since the fake keeps those of earlier rows too. The
    // headers are copied out because seen() returns a temporary, and the iterator below needs a
    // map that lives on.
    auto headers = seen().back().headers;
    auto found = headers.find("Authorization");
    EXPECT_EQ(found == headers.end() ? std::nullopt : std::optional(found->second), c.authorization) << c.args;
  }

  // Each of these arguments is refused with its own message: an unknown id, a missing format, a
  // blank address, an unknown format, a key with a space inside, and a key meant for a remote host
  // over plain http.
  EXPECT_EQ(m_app.models({{"id", "gone"}}), fail("провайдер не найден — возможно, его удалили"));
  EXPECT_EQ(m_app.models({{"baseUrl", base("/v1")}}), fail("укажите формат API"));
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", " "}}), fail("укажите адрес API"));
  EXPECT_EQ(m_app.models({{"format", "other"}, {"baseUrl", base("/v1")}}), fail("формат API — openai или anthropic"));
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", base("/v1")}, {"apiKey", "a b"}}),
            fail("ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк"));
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", "http://models.example/v1"}, {"apiKey", "k"}}),
            fail(std::string(insecure_key_message)));
}

TEST_F(ProviderModelsTest, ErrorStatusesAreWordedWithTheProvidersOwnMessage) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> key;
    std::string error;
  };
  // A 401 reads differently with and without a key: one was rejected, or one is needed. The
  // rejected key is masked in the provider's words. The HTML page and the list holding a bare
  // string add no words of their own.
  for (const Case& c : std::initializer_list<Case>{
           {401,
            R"({"error": {"message": "Incorrect API key provided: sk-wrong-1.", "type": "invalid_request_error"}})",
            "sk-wrong-1", "ключ не подошёл (401). Ответ провайдера: «Incorrect API key provided: ***.»"},
           {401, "", std::nullopt, "нужен ключ API (401)"},
           {403, R"({"detail": "region"})", std::nullopt, "нет доступа (403). Ответ провайдера: «region»"},
           {404, "<html>Not Found</html>", std::nullopt,
            "список моделей не найден (404) — проверьте адрес API или впишите модели вручную"},
           {429, R"(["slow\n down"])", std::nullopt,
            "слишком много запросов (429); повторите через минуту"},
           {500, "  boom  ", std::nullopt, "провайдер ответил ошибкой 500. Ответ провайдера: «boom»"},
       }) {
    answer(c.status, c.body);
    json args{{"format", "openai"}, {"baseUrl", base("/v1")}};
    // The argument is left out when the row has no key, which is what leads to the "key needed"
    // wording.
    if (c.key) args["apiKey"] = *c.key;
    EXPECT_EQ(m_app.models(args), fail(c.error)) << c.status;
  }
}

TEST(ProviderModelsTransport, AClosedLocalPortIsToldWithAHint) {
  int port = 0;
  {
    // The server lives only long enough to learn a free port. Once it is destroyed nothing listens
    // there, so the connection is refused at once.
    FakeHttpServer closed([](httplib::Server&) {});
    port = closed.port();
  }
  ModelListApp app;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(app.models({{"format", "openai"}, {"baseUrl", "http://" + host + "/v1"}}),
            fail("нет связи с " + host + " (Connection refused) — проверьте, что программа с моделями запущена"));
}

TEST(ProviderModelsTransport, TooManyRequestsSaysWhenToTryAgain) {
  FakeHttpServer provider([](httplib::Server& server) {
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
      response.status = 429;
      // 600 seconds from this header become "10 minutes" in the message, in place of the default
      // minute used when the header is absent.
      response.set_header("Retry-After", "600");
      response.set_content(R"({"error": {"message": "Rate limit reached"}})", "application/json");
    });
  });
  ModelListApp app;
  EXPECT_EQ(app.models({{"format", "openai"}, {"baseUrl", provider.url("/v1")}}),
            fail("слишком много запросов (429); повторите через 10 мин. Ответ провайдера: «Rate limit reached»"));
}

// A check of a server that never answers ends on llm_cancel with its check id.
TEST(ProviderModelsTransport, ACheckOfASilentServerEndsOnCancel) {
  // The handler has to call hold on the very server that is being built, so it captures this
  // pointer by reference. It is set right after construction, before the first request is made.
  FakeHttpServer* held = nullptr;
  FakeHttpServer provider([&held](httplib::Server& server) {
    server.Get("/v1/models", [&held](const httplib::Request&, httplib::Response& response) {
      held->hold(std::chrono::seconds(60));
      response.set_content(R"({"data": []})", "application/json");
    });
  });
  held = &provider;
  ModelListApp app;
  std::thread canceller([&] {
    // Waiting until the request is held makes sure the cancel hits a check in progress, not one
    // yet to start. If that never happens within 30 seconds, the thread gives up without
    // cancelling.
    if (!provider.wait_until_holding(std::chrono::seconds(30))) return;
    EXPECT_TRUE(app.call("llm_cancel", {{"requestId", "check-1"}}).ok);
  });
  EXPECT_EQ(app.models({{"format", "openai"}, {"baseUrl", provider.url("/v1")}, {"checkId", "check-1"}}),
            fail("проверка остановлена"));
  // The thread uses app and provider by reference, so it must end before they go out of scope.
  // Only then is the held request let go, so that the server need not sit out the 60 seconds.
  canceller.join();
  provider.release();
}

// A cancel that comes before its check has started is not lost: the check stops as it starts and
// asks the provider nothing. Another check id is not touched by it.
TEST(ProviderModelsTransport, ACancelBeforeTheCheckStartsStopsIt) {
  // Atomic because the handler adds to it on a server thread while the test reads it.
  std::atomic<int> asked = 0;
  FakeHttpServer provider([&asked](httplib::Server& server) {
    server.Get("/v1/models", [&asked](const httplib::Request&, httplib::Response& response) {
      ++asked;
      response.set_content(R"({"data": ["m"]})", "application/json");
    });
  });
  ModelListApp app;
  // No check with this id is running yet, and the call still reports success.
  EXPECT_TRUE(app.call("llm_cancel", {{"requestId", "check-early"}}).ok);
  auto check = [&](std::string id) {
    return app.models({{"format", "openai"}, {"baseUrl", provider.url("/v1")}, {"checkId", std::move(id)}});
  };
  // Another id runs first, with the early cancel still waiting, to show that it neither stops this
  // check nor is used up by it.
  EXPECT_EQ(check("check-other"), json::parse(R"([{"id": "m", "name": null, "vision": false, "reasoning": false}])"));
  EXPECT_EQ(check("check-early"), fail("проверка остановлена"));
  // The one request came from check-other; the cancelled check added none.
  EXPECT_EQ(asked.load(), 1);
  // The early cancel is used up: the same id checks again.
  EXPECT_TRUE(check("check-early"));
}

TEST(ProviderModelsTransport, ALocalProviderIsReachedPastTheProxy) {
  int dead = 0;
  {
    FakeHttpServer closed([](httplib::Server&) {});
    // The port of a server that is already gone stands in for a proxy nobody answers at, so any
    // request sent through it fails to connect.
    dead = closed.port();
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  testing::ScopedEnv http_proxy("http_proxy", proxy.c_str());
  // Both spellings are cleared, since an exception set on the machine running the test could let
  // the proxied client below reach the local address directly. The variables are set before the
  // app is built.
  testing::ScopedEnv no_proxy("no_proxy", nullptr);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  FakeHttpServer provider([](httplib::Server& server) {
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data": ["local-model"]})", "application/json");
    });
  });
  ModelListApp app;
  EXPECT_EQ(app.models({{"format", "openai"}, {"baseUrl", provider.url("/v1")}}),
            json::parse(R"([{"id": "local-model", "name": null, "vision": false, "reasoning": false}])"));
  // The client with proxies would have gone through the dead one.
  auto proxied = app.http().client.fetch(http::Request{.url = provider.url("/v1/models")});
  ASSERT_FALSE(proxied);
  // A connect error proves that the proxy setting was in force, so the success above came from
  // going around it and not from the setting being ignored.
  EXPECT_EQ(proxied.error().kind, http::ErrorKind::Connect);
}

}  // namespace
}  // namespace velmo

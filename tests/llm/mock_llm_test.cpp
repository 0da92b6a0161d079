// provider_models against mock-llm, an independent OpenAI-compatible server from the npm
// registry, whose rules match the key a request carries.
#include "mock_llm.hpp"
#include "model_list_app.hpp"

#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "model_chat/reply_sinks.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;

// Runs the provider_models command and streamed chat requests against a live mock-llm process and
// compares what the app reports. The fixture starts the server, sets rules that pick an answer by
// path and Authorization header, then saves a provider with a key through provider_save. Its tests
// ask for model lists at the saved address, at other addresses and without a saved provider. The
// chat test does without the app: it drives model_request and send_model_request into a sink whose
// channel keeps the messages. The server has to be up before the rules are set and before its
// address, which holds the chosen port, is used.
json rule(std::string path, std::string match, int status, const json& content) {
  return json{{"path", std::move(path)},
              {"method", "GET"},
              {"match", std::move(match)},
              {"response", {{"status", status}, {"content", content.dump()}}}};
}

class MockLlmModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(m_mock.ready());
    // The entries give their abilities in different shapes: vision as an input modality, in a
    // capabilities array and as a capabilities flag; reasoning as "thinking" or as a supported
    // parameter. The embedding entry and the second model-b are there to be left out.
    const json list{
        {"object", "list"},
        {"data",
         {{{"id", "model-b"}, {"architecture", {{"input_modalities", {"text", "image"}}}}},
          {{"id", "X-EMBED-1"}},
          {{"id", "model-a"}, {"capabilities", {"vision", "thinking"}}},
          {{"id", "model-c"}, {"supported_parameters", {"tools", "reasoning"}}, {"capabilities", {{"vision", true}}}},
          {{"id", "model-b"}}}}};
    // The server fills the braces with the request's own Authorization header, so the refusal
    // carries the key that was sent. That is what lets the tests see that errors show *** in its
    // place.
    const json refused{{"error",
                        {{"message", "Incorrect API key provided: {{jmes request headers.authorization}}"},
                         {"type", "invalid_request_error"}}}};
    // The catch-all rule "@" comes first in its pair because the last match answers. With "Bearer
    // stored-key-1" both /v1/models rules match and the second gives the list; with "Bearer
    // wrong-key-9" the 401 is the sole match.
    m_mock.set_rules({
        rule("^/v1/models$", "@", 401, refused),
        rule("^/v1/models$", "headers.authorization == 'Bearer stored-key-1'", 200, list),
        // Another address answers only a request without a key.
        rule("^/other/v1/models$", "@", 401, refused),
        rule("^/other/v1/models$", "headers.authorization == `null`", 200, json{{"data", {"other-model"}}}),
        rule("^/object/v1/models$", "@", 200, json{{"data", {{"id", "m"}}}}),
    });
    auto saved =
        m_app.call("provider_save",
                   {{"provider", {{"id", "p"}, {"name", "Mock"}, {"format", "openai"}, {"baseUrl", m_mock.url("/v1")}}},
                    {"apiKey", "stored-key-1"}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }

  // The order matters: the server writes its config into m_dir while it is constructed, and
  // destruction in reverse order kills it before the folder goes.
  testing::TempDir m_dir;
  testing::MockLlm m_mock{m_dir.path()};
  testing::ModelListApp m_app;
};

TEST_F(MockLlmModels, TheStoredProvidersListInOrderWithItsKey) {
  // The models keep the server's order, b, a, c, and are not sorted.
  const json expected = json::parse(R"([
      {"id": "model-b", "name": null, "vision": true, "reasoning": false},
      {"id": "model-a", "name": null, "vision": true, "reasoning": true},
      {"id": "model-c", "name": null, "vision": true, "reasoning": true}])");
  EXPECT_EQ(m_app.models({{"id", "p"}}), expected);
  // A trailing slash still counts as the saved address. If it did not, the stored key would stay
  // behind and the answer would be the 401.
  EXPECT_EQ(m_app.models({{"id", "p"}, {"baseUrl", m_mock.url("/v1/")}}), expected);
}

TEST_F(MockLlmModels, AnotherAddressGetsNoStoredKey) {
  // Host and port are the saved ones and just the path differs, yet the key must not go out: the
  // 200 rule here needs a null Authorization header.
  auto keyless = m_app.models({{"id", "p"}, {"baseUrl", m_mock.url("/other/v1")}});
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_EQ(*keyless, json::parse(R"([{"id": "other-model", "name": null, "vision": false, "reasoning": false}])"));
  // A key given with the call does go to the other address, where the 401 rule echoes it back.
  EXPECT_EQ(m_app.models({{"id", "p"}, {"baseUrl", m_mock.url("/other/v1")}, {"apiKey", "typed-key"}}),
            fail("ключ не подошёл (401). Ответ провайдера: «Incorrect API key provided: Bearer ***»"));
}

TEST_F(MockLlmModels, RefusalsAndNonListsAreWorded) {
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", m_mock.url("/v1")}, {"apiKey", "wrong-key-9"}}),
            fail("ключ не подошёл (401). Ответ провайдера: «Incorrect API key provided: Bearer ***»"));
  auto keyless = m_app.models({{"format", "openai"}, {"baseUrl", m_mock.url("/v1")}});
  ASSERT_FALSE(keyless);
  // The rest of the message is what the server renders for a header that was not sent, so the
  // start alone is compared.
  EXPECT_TRUE(keyless.error().starts_with("нужен ключ API (401). Ответ провайдера: «Incorrect API key provided:")) << keyless.error();
  EXPECT_EQ(m_app.models({{"format", "openai"}, {"baseUrl", m_mock.url("/object/v1")}}),
            fail("провайдер прислал не список моделей — проверьте адрес API"));
}


// A channel that keeps what it was sent.
struct KeptChannel : desktop::PageChannelSink {
  std::vector<json> sent;
  bool send_text(const std::string&, std::string message_json) override {
    sent.push_back(json::parse(message_json));
    return true;
  }
};

TEST(MockLlmChat, AStreamedReplyAndAStreamedRefusalReachTheChannel) {
  testing::TempDir dir;
  testing::MockLlm mock(dir.path());
  ASSERT_TRUE(mock.ready());
  // The text has 48 characters, so pieces of 7 split it into seven.
  const std::string text = "Привет! Это ответ модели, пришедший по кусочкам.";
  const json reply = testing::chat_completion(text, "{{jmes request body.model}}");
  const json refused{{"error", {{"message", "Incorrect API key provided: {{jmes request headers.authorization}}"}}}};
  mock.set_rules({testing::chat_completion_rule("@", 401, refused),
                  testing::chat_completion_rule("headers.authorization == 'Bearer mock-key-1'", 200, reply)},
                 7, 5);
  const std::shared_ptr<ProviderHttp> http = make_provider_http("test").value();

  // Each call has its own channel and sink, so the two runs share no messages. The key goes to the
  // provider and to the sink state alike.
  auto chat = [&](std::string key) {
    auto kept = std::make_shared<KeptChannel>();
    ResolvedProvider provider{.address = parse_url(mock.url("/v1")).value(),
                              .format = ProviderFormat::openai,
                              .complete = false,
                              .key = key,
                              .headers = {},
                              .login_token = std::nullopt};
    LlmSinkState sink = llm_sink_state(key, false, std::make_shared<LlmRunChannel>(desktop::PageChannel(kept, "1")));
    json body = {{"model", "local-model"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Привет"}}}}};
    ModelRequest request = model_request(
        *http, provider, body, [&](StreamEvent&& event) { return send_llm_event(sink, std::move(event)); });
    send_model_request(request, {});
    EXPECT_TRUE(sink.channel->final_sent);
    return kept->sent;
  };

  const std::vector<json> streamed = chat("mock-key-1");
  // At least two deltas and the final message: a reply delivered in one delta fails here.
  ASSERT_GT(streamed.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < streamed.size(); ++i) {
    EXPECT_EQ(streamed[i]["type"], "delta") << streamed[i];
    joined += streamed[i].value("text", "");
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(streamed.back(), (json{{"type", "done"}, {"stopReason", "stop"}}));

  // The whole list is compared, so the refusal must be the one message, with no delta before it.
  const json refusal{{"type", "error"}, {"message", "Провайдер прервал ответ. Ответ провайдера: «Incorrect API key provided: Bearer ***»"}};
  EXPECT_EQ(chat("wrong-key-2"), std::vector<json>{refusal});
}

}  // namespace
}  // namespace velmo

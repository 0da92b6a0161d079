// llm_chat and llm_cancel through the program's own start: a provider the user added at a
// scripted fake, and the service's own models at the fake service.
#include "model_chat/llm_chat.hpp"

#include "support/account_fixture.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace llm_chat_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::FakeProvider;
using testing::FakeService;

// A text piece, then a chunk with an empty delta that carries the finish reason, then the end
// marker: a run over it gives one delta event and one done with "stop".
const std::string kReply =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// Calls the program's commands as the page does. chat() names the channel after the request id, so
// chat("r1", ...) writes to "events-r1" and events("r1") reads it back. A test calls start()
// first, then saves a provider, then chats.
class LlmChatTest : public testing::AccountTest {
 protected:
  // Stores the fake under the id "p", which the tests pass to chat(). The key travels beside the
  // provider object, not inside it.
  void save_provider(const FakeProvider& provider) {
    auto saved = call("provider_save", {{"provider", {{"id", "p"}, {"name", "Локальная"}, {"format", "openai"},
                                                      {"baseUrl", provider.base()}}},
                                        {"apiKey", "sk-test-key-1"}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }

  // Starts llm_chat; the call's answer.
  desktop::Answer chat(const std::string& id, const std::string& provider, const json& messages,
                       const json& options = nullptr, const std::string& model = " model-1 ") {
    // An ok answer means that the run was accepted; what goes wrong later arrives on the channel.
    // The default model name has a blank on both sides, and the requests are checked to carry
    // "model-1", so trimming is covered too.
    return call("llm_chat", {{"requestId", id},
                             {"providerId", provider},
                             {"model", model},
                             {"messages", messages},
                             {"options", options},
                             {"onEvent", desktop::channel_ref("events-" + id)}});
  }

  // The events of run `id` once its closing event (a done or an error) has come.
  std::vector<json> events(const std::string& id) {
    const std::string channel = "events-" + id;
    // Looks through the whole channel, so a closing event that came before the wait began counts
    // as well.
    auto closed = [&](const auto&) {
      for (const json& event : page().channel(channel))
        if (event["type"] == "done" || event["type"] == "error") return true;
      return false;
    };
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a method
    // that returns one. After a timeout the caller gets whatever events came.
    EXPECT_TRUE(page().wait_until(closed, 60s)) << "no closing event on " << channel;
    return page().channel(channel);
  }

  static json hello() { return json::array({{{"role", "user"}, {"content", "Привет"}}}); }
};

TEST_F(LlmChatTest, StreamsTheReplyOfAStoredProvider) {
  start();
  FakeProvider provider({testing::stream(kReply)});
  save_provider(provider);
  auto answer = chat("r1", "p", hello(), {{"system", "Кратко."}, {"temperature", 0.5}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(events("r1"), (std::vector<json>{{{"type", "delta"}, {"text", "Привет"}},
                                             {{"type", "done"}, {"stopReason", "stop"}}}));
  ASSERT_TRUE(provider.wait_for_requests(1));
  const json body = provider.body(0);
  EXPECT_EQ(body["model"], "model-1");
  // The system option becomes a message of its own in front of the user's.
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Кратко."},
                                              {"role":"user","content":"Привет"}])"));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(provider.requests()[0].get_header_value("Authorization"), "Bearer sk-test-key-1");
  // The entry goes once the run's task has ended, just after its last event; the call's work
  // lasts until then.
  EXPECT_TRUE(program->commands().wait_idle(60s));
  EXPECT_TRUE(app().state<LlmRuns>().runs().empty());
}

TEST_F(LlmChatTest, FailuresBeforeTheRequest) {
  start();
  FakeProvider provider({testing::stream(kReply)});
  save_provider(provider);

  // A blank model is refused in the call's own answer, before a run starts, so its channel stays
  // empty, as checked at the end.
  auto blank = chat("blank", "p", hello(), nullptr, "  ");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "не выбрана модель");

  // A number as the role makes the messages unreadable and fails the call itself; the wording of
  // that error is not pinned.
  auto wrong = call("llm_chat", {{"requestId", "x"}, {"providerId", "p"}, {"model", "m"},
                                 {"messages", json::array({{{"role", 5}}})}, {"onEvent", desktop::channel_ref("x")}});
  EXPECT_FALSE(wrong.ok);

  struct Case {
    std::string id;
    std::string provider;
    json messages;
    std::string error;
  };
  // These calls are accepted and fail inside the run, so the error is the one event on the
  // channel. Roles are matched with their case ("User" is unknown), and a message of one blank
  // counts as nothing to send.
  for (const Case& c : std::initializer_list<Case>{
           {"gone", "nobody", hello(), "провайдер не найден — возможно, его удалили"},
           {"role", "p", json::array({{{"role", "User"}, {"content", "x"}}}), "неизвестная роль сообщения «User»"},
           {"empty", "p", json::array({{{"role", "user"}, {"content", " "}}}), "нет сообщений для отправки"},
           {"signed-out", "velmo", hello(), "Войдите в аккаунт Вельмо — «Войти» внизу слева"},
       }) {
    ASSERT_TRUE(chat(c.id, c.provider, c.messages).ok) << c.id;
    EXPECT_EQ(events(c.id), (std::vector<json>{{{"type", "error"}, {"message", c.error}}})) << c.id;
  }
  EXPECT_TRUE(page().channel("events-blank").empty());
  // The fake had a reply ready, so zero requests shows that the failures came before anything went
  // out.
  EXPECT_EQ(provider.requests().size(), 0u);
}

TEST_F(LlmChatTest, CancelAndReplacement) {
  start();
  // Sends one piece and then holds the connection open, so a run stays in mid-stream until it is
  // stopped.
  FakeProvider provider({Answer{.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\n\n"},
                                .end = Answer::End::hold}});
  save_provider(provider);
  const json delta = {{"type", "delta"}, {"text", "Привет"}};
  const json cancelled = {{"type", "done"}, {"stopReason", "cancelled"}};

  ASSERT_TRUE(chat("r", "p", hello()).ok);
  // Waits for the first piece so that the replacement meets a streaming run; without it the first
  // channel could close with no delta.
  ASSERT_TRUE(page().wait_until([&](const auto&) { return !page().channel("events-r").empty(); }, 60s));
  // The same id again: the first run ends cancelled, the second keeps the entry.
  ASSERT_TRUE(call("llm_chat", {{"requestId", "r"}, {"providerId", "p"}, {"model", "m"}, {"messages", hello()},
                                {"onEvent", desktop::channel_ref("events-r2")}})
                  .ok);
  EXPECT_EQ(events("r"), (std::vector<json>{delta, cancelled}));
  ASSERT_TRUE(page().wait_until([&](const auto&) { return !page().channel("events-r2").empty(); }, 60s));
  EXPECT_TRUE(app().state<LlmRuns>().runs().generation("r"));

  auto cancel = call("llm_cancel", {{"requestId", "r"}});
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, nullptr);
  EXPECT_EQ(events("r2"), (std::vector<json>{delta, cancelled}));
  EXPECT_TRUE(program->commands().wait_idle(60s));
  EXPECT_TRUE(app().state<LlmRuns>().runs().empty());
  // The run is gone by now, and cancelling an id that has no run still answers null.
  EXPECT_EQ(call("llm_cancel", {{"requestId", "r"}}).value, nullptr);
}

TEST_F(LlmChatTest, AStoredKeyGoesOnlyToItsOwnAddress) {
  start();
  FakeProvider first({testing::stream(kReply)});
  FakeProvider other({testing::stream(kReply)});  // the same host on another port
  save_provider(first);
  // Without a key, apiKey is left out of the arguments altogether, which asks the program to go on
  // with the stored one. The cases below show when it agrees: for a new path yes, for a new port
  // no.
  auto save_at = [&](const std::string& base, std::optional<std::string> key) {
    json args = {{"provider", {{"id", "p"}, {"name", "Локальная"}, {"format", "openai"}, {"baseUrl", base}}}};
    if (key) args["apiKey"] = *key;
    return call("provider_save", args);
  };
  // Returns nothing, so ASSERT may be used inside; a failure leaves this lambda and the test goes
  // on.
  auto chat_once = [&](const std::string& id) {
    ASSERT_TRUE(chat(id, "p", hello()).ok);
    EXPECT_EQ(events(id).back(), (json{{"type", "done"}, {"stopReason", "stop"}}));
  };

  // Without a key the new port is refused, and the chat still goes where the key was sent.
  auto refused = save_at(other.base(), std::nullopt);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Ключ нужно ввести заново для нового адреса");
  chat_once("old-address");
  ASSERT_TRUE(first.wait_for_requests(1));
  // The refused save must leave both the old address and its key in place.
  EXPECT_EQ(first.requests()[0].get_header_value("Authorization"), "Bearer sk-test-key-1");

  auto moved = save_at(other.base(), "sk-other-key-2");
  ASSERT_TRUE(moved.ok) << moved.value;
  // The hint is an ellipsis and the key's last four characters.
  EXPECT_EQ(moved.value["keyHint"], "…ey-2");
  chat_once("new-address");

  // Another path on the same server keeps the key.
  std::string base = other.base();
  // Takes the last "/v1" and leaves host and port as they are. The base must contain it, since
  // replace() throws when rfind() finds nothing.
  base.replace(base.rfind("/v1"), 3, "/v2");
  auto path = save_at(base, std::nullopt);
  ASSERT_TRUE(path.ok) << path.value;
  EXPECT_EQ(path.value["hasKey"], true);
  chat_once("new-path");

  ASSERT_TRUE(other.wait_for_requests(2));
  const auto sent = other.requests();
  // Exactly two: the chats after the move and after the path change. The refused save and the chat
  // to the old address sent nothing here.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ(sent[1].path, "/v2/chat/completions");
  for (const auto& request : sent) EXPECT_EQ(request.get_header_value("Authorization"), "Bearer sk-other-key-2");
}

TEST_F(LlmChatTest, WithMemoryOffNothingOfItIsSent) {
  start();
  FakeProvider provider({testing::stream(kReply)});
  save_provider(provider);
  ASSERT_TRUE(call("memory_set_about", {{"text", "Меня зовут Аня"}}).ok);
  // `request` counts from 0 while wait_for_requests takes a number of requests, hence the + 1:
  // index 1 waits for two.
  auto sent_messages = [&](const std::string& id, std::size_t request) {
    EXPECT_TRUE(chat(id, "p", hello()).ok);
    // Lets the run reach its closing event, so the setting is not switched while it is still
    // going.
    events(id);
    EXPECT_TRUE(provider.wait_for_requests(request + 1));
    return provider.body(request)["messages"];
  };
  EXPECT_EQ(sent_messages("on", 0), json::parse(R"([{"role":"system","content":"Меня зовут Аня"},
                                                    {"role":"user","content":"Привет"}])"));

  ASSERT_TRUE(call("settings_set", {{"patch", {{"memory", false}}}}).ok);
  // The about text was the single source of system text, so the system message goes altogether
  // instead of staying behind empty.
  EXPECT_EQ(sent_messages("off", 1), json::parse(R"([{"role":"user","content":"Привет"}])"));
}

TEST_F(LlmChatTest, TheServicesModelsGetWebSearchAndSignOutOnA401) {
  // Starts signed in; without a login a chat with "velmo" ends in the sign-in error instead of a
  // request.
  start(std::string(FakeService::kToken));
  FakeProvider provider({testing::stream(kReply)});
  save_provider(provider);
  const json search = {{"webSearch", true}};

  ASSERT_TRUE(chat("s1", "velmo", hello(), search).ok);
  // The service's stop reason is "end_turn", where the stored provider's reply gives "stop".
  EXPECT_EQ(events("s1").back(), (json{{"type", "done"}, {"stopReason", "end_turn"}}));
  const json sent = service.last_request_to("/api/app/messages")->json();
  EXPECT_EQ(sent["tools"], json::array({{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}}}));
  EXPECT_EQ(sent["model"], "model-1");
  EXPECT_TRUE(sent["stream"].get<bool>());

  // Tools need both the service and the option: this chat has the service without the option, the
  // next one the option without the service, and neither may send any.
  ASSERT_TRUE(chat("s2", "velmo", hello()).ok);
  events("s2");
  EXPECT_FALSE(service.last_request_to("/api/app/messages")->json().contains("tools"));
  ASSERT_TRUE(chat("p1", "p", hello(), search).ok);
  events("p1");
  ASSERT_TRUE(provider.wait_for_requests(1));
  EXPECT_FALSE(provider.body(0).contains("tools"));

  // From now on the service expects another token, so the one the program holds is refused and the
  // run ends in an error event.
  service.accept_session("another-session-token-0123456789");
  ASSERT_TRUE(chat("s3", "velmo", hello()).ok);
  EXPECT_EQ(events("s3"),
            (std::vector<json>{{{"type", "error"}, {"message", "Вход в Вельмо истёк — войдите снова (внизу слева)"}}}));
  // The sign-out is the run's last step.
  EXPECT_TRUE(program->commands().wait_idle(60s));
  EXPECT_FALSE(stored_login());
  // The page hears of the sign-out separately from the run's events, so it is waited for. The
  // ASSERT after it keeps back() from being called on an empty list.
  EXPECT_TRUE(page().wait_until([&](const auto&) { return !auth_changes().empty(); }, 60s));
  ASSERT_FALSE(auth_changes().empty());
  EXPECT_EQ(auth_changes().back()["signedIn"], false);
}

}  // namespace
}  // namespace llm_chat_tests
}  // namespace velmo

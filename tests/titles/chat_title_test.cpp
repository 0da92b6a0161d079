/*
 * Checks how a chat gets its title, from the pieces up to the whole command. The first tests call
 * plain functions: reading the file list, building the model's prompt, and making a title from
 * file names or from a model's answer. The ServiceTitleTest cases then run generate_chat_title
 * against a fake site, which records the requests it gets and whose answers can be replaced. The
 * last one sends the chat_title command to a fake provider and inspects the request body as well
 * as the reply.
 */
#include "titles/chat_title.hpp"

#include "common/unicode.hpp"
#include "desktop/args.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_provider.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmo {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeService;
using Endpoint = FakeService::Endpoint;

static_assert(desktop::Record<std::vector<TitleFile>>, "the `files` argument reads as a record");

// Repeats whole pieces, not bytes. The Cyrillic letters passed in take two bytes each in UTF-8, so
// 1501 of them make 3002 bytes, and the limits below are shown to count characters.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ChatTitle, FileRecords) {
  using Files = std::type_identity<std::vector<TitleFile>>;
  struct Case {
    json value;
    Result<std::vector<TitleFile>> files;
  };
  // A missing or null "type" reads as an empty string, while "name" is required. Names keep their
  // outer spaces here; trimming is left to the code that builds a title. Error texts are compared
  // word for word.
  const Case cases[] = {
      {json::array(), std::vector<TitleFile>{}},
      {json::parse(R"([{"name": " a.png ", "type": "image"}, {"name": "b"}, {"name": "c", "type": null, "x": 1}])"),
       std::vector<TitleFile>{{" a.png ", "image"}, {"b", ""}, {"c", ""}}},
      {json::parse(R"([{"type": "doc"}])"), fail("missing field `name`")},
      {json::parse(R"([{"name": 5}])"), fail("invalid type: integer `5`, expected a string")},
      {json::parse(R"([{"name": "a", "type": false}])"), fail("invalid type: boolean `false`, expected a string")},
      {json::parse(R"(["a.png"])"), fail("invalid type: string \"a.png\", expected struct TitleFile")},
      {json::parse(R"({"name": "a.png"})"), fail("invalid type: map, expected a sequence")},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record(c.value, Files{}), c.files) << c.value;
}

TEST(ChatTitle, KindsAndTheSystemInstruction) {
  // The match is exact and case-sensitive: "Image" falls to the general kind just as an unknown or
  // empty type does.
  const std::pair<std::string, std::string> kinds[] = {
      {"image", "Картинка"}, {"audio", "Аудио"}, {"video", "Видео"}, {"doc", "Документ"},
      {"", "Файл"},          {"Image", "Файл"},  {"pdf", "Файл"},
  };
  for (const auto& [type, kind] : kinds) EXPECT_EQ(title_file_kind(type), kind) << type;

  const std::string_view instruction = title_system_instruction;
  // Bytes, not characters. Together with the line count this makes an accidental change to the
  // wording or line breaks show up; the command test below expects the same size in the request.
  EXPECT_EQ(instruction.size(), 1180u);
  EXPECT_EQ(std::count(instruction.begin(), instruction.end(), '\n'), 11);
  EXPECT_EQ(trim_unicode(instruction), instruction);
  EXPECT_TRUE(instruction.starts_with("Ты придумываешь короткое название чата"));
  EXPECT_TRUE(instruction.ends_with("\n«fix this: KeyError 'id' in my flask app» → Fixing KeyError in Flask\n"
                                    "Ответь только названием."));
}

TEST(ChatTitle, ModelPrompt) {
  EXPECT_EQ(model_title_prompt("привет", {}), "Первое сообщение пользователя:\n«привет»\n\nНазвание чата:");

  // The first name has 65 characters: a space, 60 letters and ".pdf". Cut to 60 it keeps the space
  // and 59 letters, then gets "…". The sixth file exceeds the limit of five and is left out of the
  // prompt.
  const std::vector<TitleFile> files = {
      {" " + times("д", 60) + ".pdf", "doc"}, {"a.png", "image"}, {"b.mp3", "audio"},
      {"c.mp4", "video"},                      {"d.zip", ""},      {"sixth.txt", "doc"},
  };
  EXPECT_EQ(model_title_prompt(times("я", 1501), files),
            "Первое сообщение пользователя:\n«" + times("я", 1500) +
                "…»\nВложения: документ « " + times("д", 59) +
                "…», картинка «a.png», аудио «b.mp3», видео «c.mp4», файл «d.zip»\n\nНазвание чата:");
}

TEST(ChatTitle, TitleFromFilesOnly) {
  // A file with a blank name is passed over, so the second file supplies both the kind and the
  // name. Unlike in the prompt, the name is trimmed.
  const std::vector<TitleFile> blank_then_doc = {{" \t", "image"}, {" b.pdf ", "doc"}};
  EXPECT_EQ(title_from_files(blank_then_doc), "Документ «b.pdf»");
  // One letter over the limit of 40, which is shorter than the prompt's 60.
  const std::vector<TitleFile> long_name = {{times("ж", 41), "video"}};
  EXPECT_EQ(title_from_files(long_name), "Видео «" + times("ж", 40) + "…»");
  const std::vector<TitleFile> unnamed = {{"  ", "doc"}};
  EXPECT_EQ(title_from_files(unnamed), fail("нет текста для названия"));
  EXPECT_EQ(title_from_files({}), fail("нет текста для названия"));
}

TEST(ChatTitle, TitleFromTheModelsAnswer) {
  const std::string message = "напиши мне короткое письмо начальнику о моей болезни";
  struct Case {
    std::string collected;
    std::optional<std::string> error;
    Result<std::string> title;
  };
  // Reasoning tags, markup, a leading label, quotes and the final full stop are stripped before
  // the title is judged. Usable text wins over an error, so an answer that broke off can still
  // give a title; with no text, the error itself is returned. The eight-word message sent back
  // with a capital and a full stop is refused, and so is the ten-word reply.
  const Case cases[] = {
      {"Погода.", std::nullopt, "Погода"},
      {"<think>Пользователь просит\nписьмо.</think>\n**Название:** «Тест»", std::nullopt, "Тест"},
      {"", std::nullopt, fail("модель не дала название")},  // reasoning only: no visible text
      {"", "Провайдер не отвечает", fail("Провайдер не отвечает")},
      {"Письмо о болезни", "Ответ оборвался: ошибка связи", "Письмо о болезни"},
      {"Напиши мне короткое письмо начальнику о моей болезни.", std::nullopt, fail("модель не дала название")},
      {"Раз два три четыре пять шесть семь восемь девять десять", std::nullopt, fail("модель не дала название")},
  };
  for (const Case& c : cases) EXPECT_EQ(title_from_model_reply(c.collected, c.error, message), c.title) << c.collected;
  // Repeating the message is no ground for refusal when it is this short: the three words pass,
  // comma included.
  EXPECT_EQ(title_from_model_reply("Как дела, друг", std::nullopt, "как дела друг"), "Как дела, друг");
}

class ServiceTitleTest : public testing::AccountTest {
 protected:
  Result<std::string> title(std::string_view provider, std::string_view text,
                            const std::vector<TitleFile>& files = {}) {
    // The provider id picks the path: "velmo" asks the site, other ids a provider the user has
    // saved. Each test calls start() before this.
    return generate_chat_title(app(), provider, "model-1", text, files);
  }
};

TEST_F(ServiceTitleTest, SendsTheTrimmedTextAndTheFirstFiles) {
  start(std::string(FakeService::kToken));
  std::vector<TitleFile> files = {{" a.png ", "image"}, {"b", ""}};
  // Makes 21 files in all, one over the limit of 20: f19.txt ends up last at index 19 and f20.txt
  // is dropped.
  for (int i = 2; i < 21; ++i) files.push_back({fmt::format("f{}.txt", i), "doc"});
  // The no-break space, the space and the newline are trimmed first, leaving 4001 letters, which
  // are then cut to 4000 and "…".
  EXPECT_EQ(title("velmo", "\u00a0 " + times("ё", 4001) + "\n", files), "Название от сайта");

  auto sent = service.last_request_to("/api/app/title");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  const json body = sent->json();
  EXPECT_EQ(body["text"], times("ё", 4000) + "…");
  // Must stop the test when it fails: indexing a const json array past its end is undefined.
  ASSERT_EQ(body["files"].size(), 20u);
  EXPECT_EQ(body["files"][0], (json{{"name", " a.png "}, {"type", "image"}}));
  EXPECT_EQ(body["files"][1], (json{{"name", "b"}, {"type", ""}}));
  EXPECT_EQ(body["files"][19]["name"], "f19.txt");

  EXPECT_EQ(title("velmo", "привет"), "Название от сайта");
  // Without files the request still carries "files", as an empty array.
  EXPECT_EQ(service.last_request_to("/api/app/title")->json(), (json{{"text", "привет"}, {"files", json::array()}}));
}

TEST_F(ServiceTitleTest, AnswersWithoutAUsableTitle) {
  start(std::string(FakeService::kToken));
  const std::string message = "напиши мне короткое письмо начальнику о моей болезни";
  struct Case {
    FakeAnswer answer;
    Result<std::string> title;
  };
  // A title counts only with a success status, so the one sent with 500 is ignored. A non-blank
  // "error" is passed on as it stands and beats a title even with 200. In the remaining failures,
  // such as a blank title, a number or an HTML page, the message names the HTTP status.
  const Case cases[] = {
      {FakeAnswer::json(200, {{"title", "  «Письмо начальнику».  "}}), "Письмо начальнику"},
      {FakeAnswer::json(200, {{"title", "  "}}), fail("сайт не дал название (HTTP 200)")},
      {FakeAnswer::json(200, {{"title", 5}}), fail("сайт не дал название (HTTP 200)")},
      {FakeAnswer::json(200, {{"title", message}}), fail("сайт не дал название (HTTP 200)")},
      {FakeAnswer::json(200, {{"title", "Я"}, {"error", "короткое"}}), fail("короткое")},
      {FakeAnswer::json(429, {{"error", "Слишком много запросов"}}), fail("Слишком много запросов")},
      {FakeAnswer::json(429, {{"error", " "}}), fail("сайт не дал название (HTTP 429)")},
      {FakeAnswer::json(500, {{"title", "Письмо начальнику"}}), fail("сайт не дал название (HTTP 500)")},
      {FakeAnswer{.status = 502, .body = "<h1>Bad gateway</h1>", .content_type = "text/html"},
       fail("сайт не дал название (HTTP 502)")},
  };
  for (const Case& c : cases) {
    service.set_answer(Endpoint::title, c.answer);
    EXPECT_EQ(title("velmo", message), c.title) << c.answer.body;
  }
}

TEST_F(ServiceTitleTest, TheServiceChecksTheSessionAndTheOrigin) {
  start(std::string(kStoredToken));  // a session the service does not know
  EXPECT_EQ(title("velmo", "привет"), fail("unauthorized"));
  EXPECT_FALSE(stored_login());  // the service's 401 signs out
  EXPECT_EQ(title("velmo", "привет"), fail("не выполнен вход"));
  // Still one request: after the sign-out the second call failed before reaching the service.
  EXPECT_EQ(service.requests_to("/api/app/title").size(), 1u);

  // Goes round the application to check the fake service itself. The session cookie is valid in
  // all three requests, so the Origin decides: a foreign or absent one gets 403, the site's own
  // 200.
  httplib::Client client(service.site());
  const std::string cookie = "qvx_session=" + std::string(FakeService::kToken);
  const json body = {{"text", "привет"}, {"files", json::array()}};
  auto foreign = client.Post("/api/app/title", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, body.dump(),
                             "application/json");
  auto none = client.Post("/api/app/title", {{"Cookie", cookie}}, body.dump(), "application/json");
  // The extra cookie in front checks that the session is found among several.
  auto own = client.Post("/api/app/title", {{"Cookie", "a=b; " + cookie}, {"Origin", service.site()}}, body.dump(),
                         "application/json");
  // A result is empty when the request got no response, so this must hold before the statuses are
  // read.
  ASSERT_TRUE(foreign && none && own);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(none->status, 403);
  EXPECT_EQ(own->status, 200);
}

TEST_F(ServiceTitleTest, FilesOnlyNeedNoRequest) {
  start(std::string(FakeService::kToken));
  // The blank first name is passed over here too. With blank text the title is made locally for
  // either kind of provider, and if no file has a usable name the call fails, again without a
  // request.
  const std::vector<TitleFile> files = {{"   ", "image"}, {"b.pdf", "doc"}};
  EXPECT_EQ(title("velmo", " \n", files), "Документ «b.pdf»");
  EXPECT_EQ(title("my-provider", "", files), "Документ «b.pdf»");
  EXPECT_EQ(title("velmo", "\t", {{" ", "doc"}}), fail("нет текста для названия"));
  EXPECT_TRUE(service.requests_to("/api/app/title").empty());
}

// An Anthropic stream whose only content is `delta` (a text_delta or a thinking_delta object).
std::string anthropic_reply(const json& delta) {
  // Each event ends with a blank line, which is what separates events in such a stream.
  return "event: content_block_delta\ndata: " +
         json{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}.dump() +
         "\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

TEST_F(ServiceTitleTest, TheChatTitleCommandAsksTheChatsModel) {
  start();
  // One answer for each of the two calls made with the same arguments: the first has visible text,
  // the second reasoning alone.
  testing::FakeProvider provider({
      testing::stream(anthropic_reply({{"type", "text_delta"}, {"text", "<think>О чём это?</think>\n**Название:** «Тест»"}})),
      testing::stream(anthropic_reply({{"type", "thinking_delta"}, {"thinking", "Думаю…"}})),
  });
  auto saved = call("provider_save", {{"provider", {{"id", "a"}, {"name", "A"}, {"format", "anthropic"},
                                                    {"baseUrl", provider.base()}}},
                                      {"apiKey", "ak-title-key"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The spaces around the model and the text are deliberate: the request body below must hold both
  // trimmed.
  const json args = {{"providerId", "a"}, {"model", " model-1 "}, {"text", " Как проверить тесты? "},
                     {"files", json::array({{{"name", "a.png"}, {"type", "image"}}})}};

  EXPECT_EQ(reply("chat_title", args), (json{{"ok", true}, {"value", "Тест"}}));
  const json body = provider.body(0);
  EXPECT_EQ(body["system"].get<std::string>().size(), 1180u);
  EXPECT_EQ(body["system"], title_system_instruction);
  EXPECT_EQ(body["max_tokens"], 200);
  EXPECT_EQ(body["model"], "model-1");
  // The request must leave these members out altogether, not send them as null or empty.
  EXPECT_FALSE(body.contains("temperature") || body.contains("thinking") || body.contains("tools"));
  EXPECT_EQ(body["messages"], json::array({{{"role", "user"},
                                            {"content", "Первое сообщение пользователя:\n«Как проверить тесты?»"
                                                        "\nВложения: картинка «a.png»\n\nНазвание чата:"}}}));

  // The second answer streams nothing but thinking, which does not count as text, so there is no
  // title to take.
  EXPECT_EQ(reply("chat_title", args), (json{{"ok", false}, {"error", "модель не дала название"}}));
  EXPECT_EQ(reply("chat_title", {{"providerId", "gone"}, {"model", "m"}, {"text", "x"}}),
            (json{{"ok", false}, {"error", "провайдер не найден — возможно, его удалили"}}));
}

}  // namespace
}  // namespace velmo

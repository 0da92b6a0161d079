// Hiding old tool results from the conversation that is sent, and compacting a conversation
// into the model's summary against fake providers of both formats.
#include "agent/mod/compaction.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/mod/turn_host.hpp"
#include "fake_turn_context.hpp"
#include "recording_host.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace compaction_test {
namespace {

using namespace velmo;
using velmo::testing::RecordingHost;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::Answer;
using velmo::testing::FakeProvider;

// ---- trimming ----

json result_block(const std::string& id, json content) {
  // The content may be a string or a list of parts. The trimming cases below rely on that
  // difference: only string contents are expected to be hidden.
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}

// The page's text sits four levels down, in content, content, source, data. A trimmed page keeps
// this whole shape and only the data string changes, so an expected block is built by passing the
// note here as the data.
json page_block(const std::string& data) {
  return {{"type", "web_fetch_tool_result"},
          {"tool_use_id", "page"},
          {"content", {{"type", "web_fetch_result"}, {"content", {{"source", {{"data", data}}}}}}}};
}

// The text to hide lies in the tool call's input, not in a result. The file path next to it must
// survive the trimming.
json write_block(const std::string& content) {
  return {{"type", "tool_use"},
          {"id", "w"},
          {"name", "Write"},
          {"input", {{"file_path", "a.txt"}, {"content", content}}}};
}

// The number is a count of characters, while budgets and thresholds go by bytes: 300 Cyrillic
// letters take 600 bytes and the note still says 300.
std::string result_note(std::size_t chars) {
  return fmt::format(
      "[результат скрыт, чтобы сберечь контекст: {} символов — при необходимости выполни инструмент снова]", chars);
}

std::string page_note(std::size_t chars) {
  return fmt::format(
      "[текст страницы скрыт, чтобы сберечь контекст: {} символов — при необходимости загрузи её снова]", chars);
}

// Used for the content of a Write call. Its wording differs from the two notes above, so a block
// that got the wrong kind of note fails the comparison.
std::string written_note(std::size_t chars) { return fmt::format("[содержимое файла скрыто: {} символов]", chars); }

// Six results that the trimming always keeps, after the blocks of a case.
std::vector<json> with_last_six(std::vector<json> blocks) {
  // Each of these is 500 bytes, well past the size at which a result may be hidden. They stay
  // whole only because they are the last six, so a case that expects them unchanged also checks
  // that rule.
  for (int i = 0; i < 6; ++i) blocks.push_back(result_block(fmt::format("last{}", i), std::string(500, 'z')));
  return blocks;
}

// Puts blocks behind the six kept results, which with_last_six cannot do because it always appends
// them at the end.
std::vector<json> joined(std::vector<json> first, const std::vector<json>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// All the blocks go into one assistant message, so "the last six" counts result blocks and not
// messages.
std::vector<ChatMessage> conversation_of(std::vector<json> blocks) {
  return {ChatMessage{"user", "начни", {}, {}}, ChatMessage{"assistant", "", {}, std::move(blocks)}};
}

TEST(TrimHistoryToolResults, HidesWhatTheBudgetAsksFor) {
  // The letter takes two bytes in UTF-8, so this is 300 characters and 600 bytes. The last two
  // cases use it to tell the two ways of counting apart.
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "ж";
    return text;
  }();
  struct Case {
    const char* name;
    std::vector<json> blocks;
    std::uint64_t under;  // the budget: the conversation's size less this, not below 0
    std::vector<json> expected;
  };
  // More than the size of any conversation here, so the loop below turns it into a budget of 0 and
  // everything that may be hidden is.
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  // The cases come in pairs around a limit. A size equal to the budget changes nothing and one
  // byte more hides the oldest result; 200 bytes of a result stay and 201 go; 2000 bytes of
  // written content stay and 2001 go. The 600 and 601 cases also show that a note's own length is
  // not added back: if it were, hiding the Cyrillic result would save less than 600 and the next
  // result would have to go too.
  const Case cases[] = {
      {"size equal to the budget", with_last_six({result_block("a", std::string(300, 'a'))}), 0,
       with_last_six({result_block("a", std::string(300, 'a'))})},
      {"one byte over the budget", with_last_six({result_block("a", std::string(300, 'a'))}), 1,
       with_last_six({result_block("a", result_note(300))})},
      {"exactly six results: none hidden, written contents still are",
       {result_block("a", std::string(500, 'a')), result_block("b", std::string(500, 'b')),
        result_block("c", std::string(500, 'c')), result_block("d", std::string(500, 'd')),
        result_block("e", std::string(500, 'e')), result_block("f", std::string(500, 'f')),
        write_block(std::string(2001, 'w'))},
       all,
       {result_block("a", std::string(500, 'a')), result_block("b", std::string(500, 'b')),
        result_block("c", std::string(500, 'c')), result_block("d", std::string(500, 'd')),
        result_block("e", std::string(500, 'e')), result_block("f", std::string(500, 'f')),
        write_block(written_note(2001))}},
      {"results of 200 and 201 bytes",
       with_last_six({result_block("a", std::string(200, 'a')), result_block("b", std::string(201, 'b'))}), all,
       with_last_six({result_block("a", std::string(200, 'a')), result_block("b", result_note(201))})},
      {"written contents of 2000 and 2001 bytes, after the last six results too",
       joined(with_last_six({write_block(std::string(2000, 'w'))}), {write_block(std::string(2001, 'v'))}), all,
       joined(with_last_six({write_block(std::string(2000, 'w'))}), {write_block(written_note(2001))})},
      {"a list content is never hidden, a page text is",
       with_last_six({result_block("a", json::array({{{"type", "text"}, {"text", std::string(5000, 'l')}}})),
                      page_block(std::string(201, 'p'))}),
       all,
       with_last_six({result_block("a", json::array({{{"type", "text"}, {"text", std::string(5000, 'l')}}})),
                      page_block(page_note(201))})},
      // The hidden Cyrillic text lowers the total by its 600 bytes, which meets the budget: the
      // next result stays. One byte less of budget and it goes too.
      {"300 Cyrillic characters lower the total by 600",
       with_last_six({result_block("a", cyrillic), result_block("b", std::string(300, 'b'))}), 600,
       with_last_six({result_block("a", result_note(300)), result_block("b", std::string(300, 'b'))})},
      {"300 Cyrillic characters and one byte more",
       with_last_six({result_block("a", cyrillic), result_block("b", std::string(300, 'b'))}), 601,
       with_last_six({result_block("a", result_note(300)), result_block("b", result_note(300))})},
  };
  for (const Case& c : cases) {
    std::vector<ChatMessage> conversation = conversation_of(c.blocks);
    // Measured before the trimming, since the budget of a case is relative to the untouched
    // conversation.
    const std::uint64_t size = conversation_size(conversation);
    // The subtraction is unsigned, hence the check. With `under` at the 64-bit maximum, size -
    // under would wrap round to size + 1, a budget that is already met, and nothing would be
    // hidden.
    trim_history_tool_results(conversation, c.under >= size ? 0 : size - c.under);
    // Compares whole conversations, so a change to the user's message, to the order of blocks or
    // to a field other than the hidden text fails as well.
    EXPECT_EQ(conversation, conversation_of(c.expected)) << c.name;
  }
}

TEST(TrimHistoryToolResults, SizeLeavesOutTheInterfacesMeta) {
  json block = result_block("a", "текст");
  // The 10000 bytes of meta dwarf the two short texts. A total below 200 is possible only when
  // meta is not counted.
  block["meta"] = {{"stdout", std::string(10000, 'm')}};
  EXPECT_LT(conversation_size({ChatMessage{"user", "привет", {}, {block}}}), 200u);
}

TEST(TrimBudget, ScalesTheWindowWithAFloor) {
  // The figures fit window × 25 / 8. For 8000 that gives 25000, so the floor of 50000 takes over;
  // for 128000 it gives exactly 400000.
  EXPECT_EQ(trim_budget(8000), 50000u);
  EXPECT_EQ(trim_budget(128000), 400000u);
  EXPECT_EQ(trim_budget(128000) / 2, 200000u);
  // The product needs more than 64 bits.
  EXPECT_EQ(trim_budget(std::uint64_t{1} << 60), (std::uint64_t{1} << 57) * 25);
}

// ---- compaction ----

constexpr std::string_view kPrompt =
    "Контекст разговора почти закончился. Сожми всё, что было выше, в резюме, по которому можно продолжить работу "
    "без потерь: 1) чего хочет пользователь (цель, требования, его слова дословно, где важно); 2) текущее "
    "состояние и что осталось сделать дальше; 3) что уже сделано — файлы (пути), команды и их результаты, "
    "принятые решения; 4) важные факты о проекте и окружении. Пиши по-русски, структурировано и конкретно, без "
    "лишних подробностей. Инструменты не вызывай.";

// A streamed answer with the text (none when empty) that ends with the stop reason.
Answer anthropic_answer(const std::string& text, const std::string& stop_reason) {
  // The token usage is left at the scripted reply's defaults. KeepsTheSummaryAndResetsTheContext
  // counts on those being 100 input and 20 output tokens.
  velmo::testing::ScriptedReply reply;
  reply.text = text;
  reply.stop = stop_reason;
  return Answer{.pieces = velmo::testing::anthropic_stream(reply)};
}

Answer openai_answer(const std::string& text, const std::string& finish_reason) {
  // The finish reason is passed as JSON rather than as a string because it is null in every chunk
  // before the one that ends the choice.
  auto chunk = [](const json& choice_delta, const json& finish) {
    const json choice = {{"index", 0}, {"delta", choice_delta}, {"finish_reason", finish}};
    return fmt::format("data: {}\n\n",
                       json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::array({choice})}}.dump());
  };
  std::string body = chunk({{"role", "assistant"}, {"content", text}}, nullptr);
  // The finish reason arrives with an empty delta, after the text is complete.
  body += chunk(json::object(), finish_reason);
  // The usage comes after the finish reason, in a chunk with no choices. A reader that stopped at
  // the finish reason, or took the first choice without looking, would fail on it.
  body += fmt::format("data: {}\n\n", json{{"id", "c1"},
                                            {"object", "chat.completion.chunk"},
                                            {"choices", json::array()},
                                            {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}}
                                           .dump());
  body += "data: [DONE]\n\n";
  return velmo::testing::stream(std::move(body));
}

// A single tool, so that the request's tool count shows at once whether anything was added to the
// step's own list.
const std::vector<ToolDef> kTools = {
    ToolDef{"Read", "Reads a file.", {{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}}}};

// A turn in the middle of its work: a history, a reply with a tool call and its context count.
struct Compaction {
  // The context is built from the provider, so `provider` has to stay declared before `context`:
  // members are initialised in the order of their declaration, whatever the order written here.
  Compaction(ProviderFormat format, std::vector<Answer> answers)
      : provider(std::move(answers)),
        context(velmo::testing::fake_provider_context(provider, format, PermissionMode::default_mode,
                                                      "Почини тесты в проекте")) {
    context.project_folder = folder.path();
    context.attachments_dir = folder / "attachments";
    // The lock is held to the end of the constructor, so the reply is filled in under it.
    auto reply = live.lock();
    // The tool call already has its result, so the reply can be sent as it stands. These three
    // blocks are what a successful compaction adds its own block to.
    reply->blocks = {json{{"type", "text"}, {"text", "Смотрю."}},
                     json{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", "a.txt"}}}},
                     result_block("t1", "содержимое")};
    // The value that must turn up as tokensBefore in the compaction block, and then be reset to 0.
    reply->context = 91000;
    // Input and output start above zero so that a test can tell adding the summary's usage from
    // overwriting it: 5 becomes 105, not 100.
    reply->input = 5;
    reply->output = 7;
  }

  // Runs the real compaction against the fake provider. The pauses between retries are cut to
  // milliseconds so that an unexpected retry shows up as an extra request and not as a slow test.
  // What it did is then read from `live`, `host` and the provider's requests.
  Status run(std::string_view focus) {
    return compact_context(host, kTools, focus, context, live,
                           ModelRequestTimings{.backoff = {20ms, 50ms, 100ms}, .wait_limit = 10s}, {});
  }

  json body(std::size_t index) const { return provider.body(index); }

  velmo::testing::TempDir folder;
  FakeProvider provider;
  TurnContext context;
  Guarded<LiveReply> live;
  RecordingHost host;
};

// The texts of a provider message's content, in order.
std::vector<std::string> texts_of(const json& message) {
  const json& content = message.at("content");
  // The two formats differ here: a message's content can be a plain string or a list of parts.
  if (content.is_string()) return {content};
  std::vector<std::string> texts;
  // Parts of other types, such as tool results, are skipped. The last element is therefore the
  // last text of the message even when other parts surround it.
  for (const json& part : content)
    if (part.value("type", "") == "text") texts.push_back(part.at("text"));
  return texts;
}

TEST(CompactContext, SendsTheSummaryRequestInBothFormats) {
  for (const ProviderFormat format : {ProviderFormat::anthropic, ProviderFormat::openai}) {
    const bool anthropic = format == ProviderFormat::anthropic;
    Compaction compaction(format, {anthropic ? anthropic_answer("Резюме: чиним тесты.", "end_turn")
                                             : openai_answer("Резюме: чиним тесты.", "stop")});
    compaction.context.compact = "тесты";
    // The user's command stands in the history as an ordinary message. It must not reach the
    // model, which would otherwise be asked to summarise the command itself.
    compaction.context.history.push_back(ChatMessage{"user", "/compact тесты", {}, {}});
    // The spaces around the focus have to be gone in the prompt that is checked at the end of this
    // test.
    ASSERT_TRUE(compaction.run("  тесты ")) << anthropic;

    ASSERT_EQ(compaction.provider.requests().size(), 1u);
    const json body = compaction.body(0);
    // The first attempt's limit. A second attempt doubles it to 32768, as
    // AsksOnceMoreWhenTheReplyRanOut checks.
    EXPECT_EQ(body.at("max_tokens"), 16384) << anthropic;
    // The tools are still declared, but the model may not call them: the answer has to be text.
    // One format wants an object here and the other a bare string.
    EXPECT_EQ(body.at("tool_choice"), (anthropic ? json({{"type", "none"}}) : json("none")));
    ASSERT_EQ(body.at("tools").size(), 1u) << "the step's tools and no server tool";
    EXPECT_FALSE(body.contains("thinking"));
    // The system prompt has its own field in one format and is the first message in the other.
    // Dumping it makes the search below work whether it is a string or a list of blocks.
    const std::string system =
        anthropic ? body.at("system").dump() : body.at("messages").at(0).at("content").dump();
    EXPECT_NE(system.find("Рабочая папка: " + compaction.folder.path().string()), std::string::npos) << system;

    const std::string sent = body.at("messages").dump();
    EXPECT_EQ(sent.find("/compact"), std::string::npos) << "the request to compact is left out";
    EXPECT_NE(sent.find("Почини тесты в проекте"), std::string::npos);
    EXPECT_NE(sent.find("содержимое"), std::string::npos) << "the reply so far is summarised too";
    // The request for the summary is the very last text sent, after the history and the unfinished
    // reply. Only the last text is compared, since the message may carry other parts before it.
    EXPECT_EQ(texts_of(body.at("messages").back()).back(), fmt::format("{}\n\nОсобенно сохрани: тесты", kPrompt));
  }
}

TEST(CompactContext, BlankFocusSendsTheBarePrompt) {
  Compaction compaction(ProviderFormat::anthropic, {anthropic_answer("Резюме.", "end_turn")});
  // A focus of nothing but whitespace counts as none, so the line that asks to keep something in
  // particular is left out altogether.
  ASSERT_TRUE(compaction.run(" \n\t"));
  EXPECT_EQ(texts_of(compaction.body(0).at("messages").back()).back(), kPrompt);
}

TEST(CompactContext, KeepsTheSummaryAndResetsTheContext) {
  Compaction compaction(ProviderFormat::anthropic, {anthropic_answer("  Резюме: чиним тесты.\n", "end_turn")});
  ASSERT_TRUE(compaction.run(""));

  // The summary is stored without the spaces and the line break that the model put around it.
  const json expected_block = {{"type", "compaction"}, {"summary", "Резюме: чиним тесты."}, {"tokensBefore", 91000}};
  // Copies the reply out; the lock is released at the end of this statement.
  const LiveReply reply = *compaction.live.lock();
  ASSERT_EQ(reply.blocks.size(), 4u);
  EXPECT_EQ(reply.blocks.back(), expected_block);
  // The old count described a conversation that is no longer sent, so it starts again from zero.
  EXPECT_EQ(reply.context, 0u);
  EXPECT_EQ(reply.input, 5u + 100);
  EXPECT_EQ(reply.output, 7u + 20);
  // The block is shown first and then saved, once. The status stays "streaming" because the turn
  // goes on after a compaction.
  EXPECT_EQ(compaction.host.log, (std::vector<std::string>{"block", "save streaming -"}));
  ASSERT_EQ(compaction.host.saved.size(), 1u);
  // The save happened after the block was added, so a chat loaded from it would already start from
  // the summary.
  EXPECT_EQ(compaction.host.saved[0].blocks, reply.blocks);

  // The chat's next request sends the summary in place of everything before it.
  std::vector<ChatMessage> next = compaction.context.history;
  next.push_back(ChatMessage{"assistant", "", {}, reply.blocks});
  next.push_back(ChatMessage{"user", "Продолжай", {}, {}});
  // A system message in front of the compacted part. The other messages before the summary are
  // dropped, but this one must still end up as the conversation's system prompt.
  next.insert(next.begin(), ChatMessage{"system", "Будь краток.", {}, {}});
  const auto conversation = build_conversation(next, std::nullopt, {});
  ASSERT_TRUE(conversation) << conversation.error();
  ASSERT_FALSE(conversation->messages.empty());
  // The summary is sent in the user's role, under a heading that says the context was compacted,
  // and opens the conversation.
  const LlmMessage& first = conversation->messages.front();
  EXPECT_EQ(first.role, LlmRole::user);
  ASSERT_FALSE(first.blocks.empty());
  EXPECT_EQ(first.blocks.front(),
            ContentBlock(block::Text{"Резюме предыдущей части разговора (контекст сжат):\n\nРезюме: чиним тесты."}));
  EXPECT_EQ(conversation->system, "Будь краток.");
}

TEST(CompactContext, AsksOnceMoreWhenTheReplyRanOut) {
  // The placeholder takes the reason. The text is not a compile-time constant, which is why the
  // cases format it through fmt::runtime.
  const std::string no_summary =
      "Контекст модели закончился, а сжать его в резюме не удалось: {}. Начните новый чат и опишите, что осталось.";
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    Result<std::string> summary;
  };
  // A second request follows both a reply cut off at the limit and an empty one. A cut-off first
  // text is thrown away, while at the second limit any text is accepted, since no third attempt is
  // made. A reply of one space counts as empty. The reason in the error tells a limit spent
  // without text from a plain empty answer.
  const Case cases[] = {
      {"half a summary, then a whole one",
       {anthropic_answer("Половина резю", "max_tokens"), anthropic_answer("Полное резюме.", "end_turn")},
       "Полное резюме."},
      {"some text at the second limit",
       {anthropic_answer("", "max_tokens"), anthropic_answer("Резюме до лимита", "max_tokens")},
       "Резюме до лимита"},
      {"no text twice at the limit",
       {anthropic_answer("", "max_tokens"), anthropic_answer("", "max_tokens")},
       fail(fmt::format(fmt::runtime(no_summary), "модель израсходовала весь лимит ответа на рассуждения"))},
      {"empty twice", {anthropic_answer(" ", "end_turn"), anthropic_answer("", "end_turn")},
       fail(fmt::format(fmt::runtime(no_summary), "модель вернула пустой ответ"))},
  };
  for (const Case& c : cases) {
    Compaction compaction(ProviderFormat::anthropic, c.answers);
    // A copy from before the run, for checking that a failure leaves the reply as it was.
    const LiveReply before = *compaction.live.lock();
    const Status status = compaction.run("");

    ASSERT_EQ(compaction.provider.requests().size(), 2u) << c.name;
    EXPECT_EQ(compaction.body(1).at("max_tokens"), 32768) << c.name;
    const LiveReply after = *compaction.live.lock();
    // On failure the blocks and the context count are untouched and the host has heard nothing, so
    // neither the page nor the store sees half a compaction.
    if (!c.summary) {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), c.summary.error()) << c.name;
      EXPECT_EQ(after.blocks, before.blocks) << c.name;
      EXPECT_EQ(after.context, before.context) << c.name;
      EXPECT_TRUE(compaction.host.log.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(after.blocks.back().at("summary"), *c.summary) << c.name;
  }
}

TEST(CompactContext, FailsWithTheProvidersErrorAtOnce) {
  Compaction compaction(ProviderFormat::anthropic,
                        {velmo::testing::json_answer(400, {{"type", "error"},
                                                           {"error", {{"type", "invalid_request_error"},
                                                                      {"message", "bad key sk-secret"}}}})});
  const Status status = compaction.run("");
  ASSERT_FALSE(status);
  // Only the opening is compared here, because the rest is the provider's own message.
  EXPECT_TRUE(status.error().starts_with("Контекст модели закончился, а сжать его в резюме не удалось: "))
      << status.error();
  // Two checks on the key: it is gone, and the mask stands in its place, so the message was kept
  // and not dropped as a whole.
  EXPECT_EQ(status.error().find("sk-secret"), std::string::npos) << status.error();
  EXPECT_NE(status.error().find("***"), std::string::npos) << status.error();
  // An error from the provider, unlike an empty or cut-off summary, is not followed by a second
  // attempt.
  EXPECT_EQ(compaction.provider.requests().size(), 1u);
}

TEST(CompactContext, ExpiredServiceLoginIsReportedAndNotRetried) {
  Compaction compaction(ProviderFormat::anthropic,
                        {velmo::testing::json_answer(401, {{"type", "error"},
                                                           {"error", {{"type", "authentication_error"},
                                                                      {"message", "unauthorized"}}}})});
  // This flag makes a 401 mean an expired login: the user reads how to log in again instead of the
  // provider's "unauthorized".
  compaction.context.provider_is_service = true;
  const Status status = compaction.run("");
  EXPECT_EQ(status, Status(fail("Контекст модели закончился, а сжать его в резюме не удалось: Вход в Вельмо истёк — "
                                "войдите снова (внизу слева). Начните новый чат и опишите, что осталось.")));
  // The host is told exactly once, besides the error that the caller gets.
  EXPECT_EQ(compaction.host.logins_expired, 1);
  EXPECT_EQ(compaction.provider.requests().size(), 1u);
}

TEST(CompactContext, BuilderFailureIsReturnedAsItIs) {
  Compaction compaction(ProviderFormat::anthropic, {anthropic_answer("Резюме.", "end_turn")});
  // Replaces the whole history with a role that the conversation builder does not know, so the
  // failure comes before anything is sent.
  compaction.context.history = {ChatMessage{"narrator", "жили-были", {}, {}}};
  // The builder's error comes back without the "could not compact" wrapping that provider failures
  // get.
  EXPECT_EQ(compaction.run(""), Status(fail("неизвестная роль сообщения «narrator»")));
  EXPECT_TRUE(compaction.provider.requests().empty());
}

}  // namespace
}  // namespace compaction_test

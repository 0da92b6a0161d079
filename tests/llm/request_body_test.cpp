// Request bodies against golden files in tests/llm/bodies (the compact text and
// a line feed); request_body_types_test checks the same files against the
// providers' published types.
#include "llm/request_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "llm/conversation.hpp"
#include "llm/message_builders.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

using testing::assistant;
using testing::user;

using json = nlohmann::json;

// What build_request_body needs besides the provider and the model, so one request can be built
// for both providers.
struct Request {
  LlmConversation conversation;
  ChatOptions options;
};

// A picture, tool calls and their results, blank and trailing white space, a
// tool the model may not call; a reply limit without reasoning and a
// temperature above the Anthropic range.
Request tools_request() {
  // This json type sorts object keys, so the order in which the schema is written here does not
  // reach the golden files.
  const ToolDef read_file{"read_file", "Читает файл.", json::parse(R"({"type": "object",
      "properties": {"path": {"type": "string"}, "limit": {"type": "integer"}}, "required": ["path"]})")};
  Request request;
  request.conversation.system = "Ты помощник.";
  // The order inside the messages matters to the test: two calls in one turn are answered in one
  // user message whose text stands before the results, and a text of only white space stands
  // beside a call.
  request.conversation.messages = {
      user({block::Text{"Что на картинке?"}, block::Image{"iVBORw0KGgo=", "image/png"}}),
      assistant({block::Thinking{"Надо прочитать файлы.", ""}, block::Text{"Посмотрю файлы."},
                 block::ToolUse{"t1", "read_file", {{"path", "a.txt"}, {"limit", 5}}},
                 block::ToolUse{"t2", "read_file", {{"path", "b.txt"}}}}),
      user({block::Text{"И кратко, пожалуйста."}, block::ToolResult{"t1", "x", false},
            block::ToolResult{"t2", "нет такого файла", true}}),
      assistant({block::Text{" \n"}, block::ToolUse{"t3", "read_file", {{"path", "c.txt"}}}}),
      user({block::ToolResult{"t3", "y", false}}),
      assistant({block::Text{"Готово. "}}),
      user({block::Text{"Спасибо"}}),
      assistant({block::Text{"Пожалуйста!\n"}}),
  };
  request.options.tools = {read_file};
  request.options.maxTokens = 1000;
  // Goes to OpenAI as 1.5 and to Anthropic as 1.0, the top of its range.
  request.options.temperature = 1.5f;
  request.options.toolChoiceNone = true;
  return request;
}

// Reasoning without a reply limit, a temperature that is not sent to Anthropic,
// only a server tool, stored search blocks and texts on both sides of a
// left-out thinking block.
Request search_request() {
  Request request;
  request.conversation.messages = {
      user({block::Text{"Какая погода в Москве?"}}),
      assistant({block::Thinking{"Нужно поискать.", "sig-1"},
                 block::Raw{{{"type", "server_tool_use"},
                             {"id", "srvtoolu_1"},
                             {"name", "web_search"},
                             {"input", {{"query", "погода Москва"}}}}},
                 block::Raw{{{"type", "web_search_tool_result"},
                             {"tool_use_id", "srvtoolu_1"},
                             {"content",
                              {{{"type", "web_search_result"},
                                {"url", "https://weather.example/moscow"},
                                {"title", "Погода"},
                                {"encrypted_content", "ZW5j"}}}}}},
                 block::Text{"Сейчас "}, block::Thinking{"и ещё", ""}, block::Text{"+5 °C. \n"}}),
  };
  // `tools` stays empty, so this is the only tool of the request.
  request.options.serverTools = {json{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}}};
  request.options.reasoning = true;
  request.options.temperature = 0.7f;
  return request;
}

// Reasoning with a low reply limit; no tools although calls are forbidden.
Request low_limit_request() {
  Request request;
  request.conversation.system = "Отвечай кратко.";
  request.conversation.messages = {user({block::Text{"Привет"}})};
  // Below what is sent to Anthropic with reasoning: the limit is raised to 5120 there, as
  // AnthropicReplyLimit shows.
  request.options.maxTokens = 1000;
  request.options.reasoning = true;
  request.options.temperature = 0.7f;
  request.options.toolChoiceNone = true;
  return request;
}

// The file name does double duty: it finds the expected body and, by its start, picks the
// provider. The request is held as a function, so it is built inside the test that needs it.
struct Golden {
  std::string file;
  Request (*request)();
};

// GoogleTest finds this by the type's namespace and prints the file name in messages instead of
// the bytes of the struct.
void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.file; }

class RequestBodyGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(RequestBodyGolden, MatchesByteForByte) {
  const Golden& golden = GetParam();
  const Request request = golden.request();
  const bool anthropic = golden.file.starts_with("anthropic");
  const std::string body = build_request_body(request.conversation, anthropic, "model-1", request.options).dump();
  const std::filesystem::path file = testing::source_dir() / "tests/llm/bodies" / golden.file;
  // Checked first so that a missing golden file is reported by its path and not as a difference in
  // text.
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(testing::read_file(file), body + "\n");
}

// The last argument names the tests. GoogleTest allows only letters, digits and underscores there,
// so the name is cut at the dot: anthropic_tools.json becomes anthropic_tools.
INSTANTIATE_TEST_SUITE_P(Bodies, RequestBodyGolden,
                         ::testing::Values(Golden{"anthropic_tools.json", tools_request},
                                           Golden{"openai_tools.json", tools_request},
                                           Golden{"anthropic_search.json", search_request},
                                           Golden{"openai_search.json", search_request},
                                           Golden{"anthropic_low_limit.json", low_limit_request},
                                           Golden{"openai_low_limit.json", low_limit_request}),
                         [](const auto& info) { return info.param.file.substr(0, info.param.file.find('.')); });

// The smallest conversation, one question and no system text, so that only the options shape what
// the tests look at.
json body_with(const ChatOptions& options, bool anthropic) {
  const LlmConversation conversation{{user({block::Text{"?"}})}, std::nullopt};
  return build_request_body(conversation, anthropic, "m", options);
}

// 0.0625 is exact in binary, so it is a true half: 62.5 thousandths become 63, where rounding to
// even would give 62. Clamping comes first, so infinity turns into 1.0 for Anthropic but null for
// OpenAI, and NaN is null for both. The values are compared as text, which tells 0.0 from -0.0 and
// 0.7 from the longer digits of the float.
TEST(RequestBody, TemperatureToThreeDecimalsHalvesAwayFromZero) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* anthropic;  // clamped to 0..1 first
    const char* openai;
  };
  const Case cases[] = {
      {0.7f, "0.7", "0.7"},
      {1.5f, "1.0", "1.5"},
      {0.0625f, "0.063", "0.063"},
      {-0.0625f, "0.0", "-0.063"},
      {0.0004f, "0.0", "0.0"},
      {0.1234f, "0.123", "0.123"},
      {std::nanf(""), "null", "null"},
      {inf, "1.0", "null"},
      {-inf, "0.0", "null"},
  };
  for (const Case& c : cases) {
    ChatOptions options;
    options.temperature = c.value;
    EXPECT_EQ(body_with(options, true).at("temperature").dump(), c.anthropic) << c.value;
    EXPECT_EQ(body_with(options, false).at("temperature").dump(), c.openai) << c.value;
  }
}

TEST(RequestBody, AnthropicReplyLimit) {
  struct Case {
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> reasoning;
    std::uint32_t sent;
  };
  // With reasoning, 5120 is the least that is sent: 1000 and 0 are raised to it, 6000 stays.
  // Without reasoning 1000 goes out unchanged, and with no limit given 8192 is sent either way.
  const Case cases[] = {{std::nullopt, std::nullopt, 8192},
                        {std::nullopt, true, 8192},
                        {1000, true, 5120},
                        {1000, false, 1000},
                        {0, true, 5120},
                        {6000, true, 6000}};
  for (const Case& c : cases) {
    ChatOptions options;
    options.maxTokens = c.max_tokens;
    options.reasoning = c.reasoning;
    // Set in each case, so that its absence from the body can only come from reasoning.
    options.temperature = 0.5f;
    const json body = body_with(options, true);
    EXPECT_EQ(body.at("max_tokens"), c.sent) << c.max_tokens.value_or(0);
    // Comparing the optional with true treats unset and false alike: neither asks for thinking,
    // and both keep the temperature.
    EXPECT_EQ(body.contains("thinking"), c.reasoning == true);
    EXPECT_EQ(body.contains("temperature"), c.reasoning != true);
  }
}

}  // namespace
}  // namespace velmo

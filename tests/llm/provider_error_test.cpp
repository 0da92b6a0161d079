// The provider's own words in an error body.
#include "llm/provider_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmo {
namespace {

// An empty or null "error" is passed over, and "message" is then taken before "detail". An "error"
// object without a "message", or a list, comes out as compact JSON with its keys sorted. When the
// whole body is a list, its first element gives the text.
TEST(ProviderErrorText, FindsTheMessageInEachShapeAndHidesTheKey) {
  struct Case {
    std::string body;
    std::optional<std::string> key;
    // Empty when the body has no words worth showing: blank text, an HTML page, an empty list,
    // JSON without a known field, or a bare JSON string or number.
    std::optional<std::string> text;
  };
  // Longer than the text may be: the row that uses it expects the first 300 characters followed by
  // an ellipsis, so the ellipsis comes on top of the 300.
  const std::string long_message(500, 'x');
  // Case is spelled out because a nested braced list has no type the loop could deduce. In the
  // rows with a key, spaces around the key are ignored, a blank key masks nothing, and a
  // one-letter key is still hidden. An invalid UTF-8 byte turns into the replacement character, so
  // the text stays valid.
  for (const Case& c : std::initializer_list<Case>{
           {" \n\t ", std::nullopt, std::nullopt},
           {"<!DOCTYPE html><html><body>Bad Gateway</body></html>", std::nullopt, std::nullopt},
           {R"({"error": {"message": "  model   not\nfound ", "type": "x"}})", std::nullopt, "model not found"},
           {R"({"error": {"type": "overloaded", "code": 529}})", std::nullopt, R"({"code":529,"type":"overloaded"})"},
           {R"({"error": "", "detail": "d"})", std::nullopt, "d"},
           {R"({"error": null, "message": "m", "detail": "d"})", std::nullopt, "m"},
           {R"({"error": ["a", 1]})", std::nullopt, R"(["a",1])"},
           {R"({"detail": [{"loc": ["body"], "msg": "bad"}]})", std::nullopt, R"([{"loc":["body"],"msg":"bad"}])"},
           {R"([{"error": {"message": "first"}}, {"error": {"message": "second"}}])", std::nullopt, "first"},
           {R"([])", std::nullopt, std::nullopt},
           {R"({"status": 500})", std::nullopt, std::nullopt},
           {R"("just a string")", std::nullopt, std::nullopt},
           {"42", std::nullopt, std::nullopt},
           {"  plain   text\r\n from a proxy ", std::nullopt, "plain text from a proxy"},
           {R"({"message": ")" + long_message + R"("})", std::nullopt, std::string(300, 'x') + "…"},
           {R"({"error": {"message": "Incorrect API key: sk-secret-1, sk-secret-1"}})", " sk-secret-1 ",
            "Incorrect API key: ***, ***"},
           {R"({"message": "key abc refused"})", "abc", "key *** refused"},
           {R"({"message": "k"})", "k", "***"},
           {R"({"message": "nothing to hide"})", "  ", "nothing to hide"},
           // The key echoed in capitals, or wrapped over lines of the answer, is found as well.
           {R"({"message": "unknown key SK-SECRET-1, not sk-Secret-1"})", "sk-secret-1", "unknown key ***, not ***"},
           {"invalid key sk-sec\nret-1\r\n  end", "sk-secret-1", "invalid key *** end"},
           {R"({"error": {"message": "key: sk-se\n  CRET-1."}})", "sk-secret-1", "key: ***."},
           {"bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
       }) {
    ProviderError error = provider_error_text(429, c.body, c.key);
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.text, c.text) << c.body;
  }
}

// The text is edited in place. The line break inside "sk-ab\ncd" goes with the match, while the
// break before it and the tab after it stay. The last "sk-abc" is one letter short of the key and
// is left alone.
TEST(MaskKey, KeepsTheTextAroundEachMatch) {
  std::string text = "a\nsk-ab\ncd\tz SK-ABCD\nsk-abc";
  mask_key(text, "sk-abcd");
  EXPECT_EQ(text, "a\n***\tz ***\nsk-abc");
}

TEST(ProviderStatusMessage, NamesTheStatusAndTheProvidersWords) {
  // With no text, the sentence ends after the explanation of the status, and a status without one,
  // such as 418, gets a general phrase. The last row builds the error by hand because
  // provider_error_text takes no retry time; its 20 seconds replace the default advice to wait a
  // minute.
  const std::pair<ProviderError, std::string> cases[] = {
      {provider_error_text(429, " \n ", std::nullopt),
       "Провайдер ответил ошибкой 429: слишком много запросов или закончилась квота; повторите через минуту"},
      {provider_error_text(502, "<html><body>Bad Gateway</body></html>", std::nullopt),
       "Провайдер ответил ошибкой 502: сбой на стороне провайдера"},
      {provider_error_text(504, "", std::nullopt), "Провайдер ответил ошибкой 504: провайдер не дождался ответа"},
      {provider_error_text(418, "", std::nullopt), "Провайдер ответил ошибкой 418: без пояснений"},
      {provider_error_text(404, "", std::nullopt),
       "Провайдер ответил ошибкой 404: не найдено — проверьте адрес API и название модели"},
      // The provider's words, often English, stand apart from the Russian sentence.
      {provider_error_text(400, R"({"error":{"message":"bad model"}})", std::nullopt),
       "Провайдер ответил ошибкой 400: неверный запрос. Ответ провайдера: «bad model»"},
      {ProviderError{.text = "Rate limit reached", .status = 429, .retry_after = 20},
       "Провайдер ответил ошибкой 429: слишком много запросов или закончилась квота; повторите через 20 с. "
       "Ответ провайдера: «Rate limit reached»"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(provider_status_message(error), message);
}

TEST(RetryAfter, SecondsOrADateAndTheirWordsInRussian) {
  // A fixed clock makes the date rows exact: 08:51:07 is 90 seconds after 08:49:37. A date already
  // behind this moment gives 0, not a negative wait.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    // No value means the header could not be read as whole seconds or a date, which differs from
    // 0, a wait that is over. A number too big for 64 bits is capped at 999999999 instead of being
    // dropped.
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"99999999999999999999", 999'999'999},
      {"Sun, 06 Nov 1994 08:51:07 GMT", 90},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},  // already passed
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"later", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds) << c.value;

  // Larger units round up, so the user is not sent back too early: 121 seconds is 3 minutes and
  // 7201 seconds is 3 hours. 119 seconds is still told in seconds, and 3600 still in minutes.
  const std::pair<std::optional<std::uint64_t>, std::string> hints[] = {
      {std::nullopt, "повторите через минуту"}, {0, "можно повторить сейчас"},   {45, "повторите через 45 с"},
      {119, "повторите через 119 с"},           {121, "повторите через 3 мин"},   {3600, "повторите через 60 мин"},
      {7200, "повторите через 2 ч"},            {7201, "повторите через 3 ч"},
  };
  for (const auto& [seconds, hint] : hints) EXPECT_EQ(retry_hint(seconds), hint);
}

// A parameter is touched only when the error names it and the body has it. Tools also need wording
// such as "unsupported" or "unknown field", so "tools: invalid value" changes nothing. When tools
// go, tool_choice goes with them.
TEST(StripUnsupportedParams, DropsOrChangesTheParameterNamed) {
  using nlohmann::json;
  struct Case {
    // Chooses the format checks that follow the tools check. The max_tokens limit is read from the
    // error in the anthropic rows; stream_options, max_completion_tokens and temperature are
    // handled in the others. The same word "temperature" therefore leaves an anthropic body as it
    // was.
    bool anthropic;
    json body;
    std::string error;
    bool changed;
    json after;
  };
  const json tools = json::array({json{{"name", "t"}}});
  // In "max_tokens: 64000 > 32000" the number after the sign becomes the new limit. A thinking
  // budget of 40000 no longer fits under 32000 and is removed, while 4096 fits and stays. A limit
  // of 0, one too big to parse, or one above the 1000 already asked for changes nothing.
  for (const Case& c : std::initializer_list<Case>{
           {false, {{"tools", tools}, {"tool_choice", "none"}, {"model", "m"}}, "Tools are Unsupported here", true,
            {{"model", "m"}}},
           {true, {{"tools", tools}}, "extra inputs: function calling", true, json::object()},
           {false, {{"tools", tools}}, "unknown field: tool_choice", true, json::object()},
           {false, {{"tools", tools}}, "tools: invalid value", false, {{"tools", tools}}},
           // Names tools, but there are none: on to the format checks.
           {false, {{"temperature", 0.5}}, "tools not supported; temperature neither", true, json::object()},
           {true,
            {{"max_tokens", 64000}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 40000}}}},
            "max_tokens: 64000 > 32000, which is the maximum",
            true,
            {{"max_tokens", 32000}}},
           {true,
            {{"max_tokens", 64000}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 4096}}}},
            "MAX_TOKENS: 64000 >32000",
            true,
            {{"max_tokens", 32000}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 4096}}}}},
           {true, {{"max_tokens", 1000}}, "max_tokens: 64000 > 32000", false, {{"max_tokens", 1000}}},
           {true, {{"max_tokens", 64000}}, "max_tokens > 0", false, {{"max_tokens", 64000}}},
           {true, {{"max_tokens", 64000}}, "max_tokens > 99999999999999999999", false, {{"max_tokens", 64000}}},
           {true, {{"max_tokens", 64000}}, "max_tokens is too large", false, {{"max_tokens", 64000}}},
           {true, {{"temperature", 2}}, "temperature", false, {{"temperature", 2}}},
           {false, {{"stream_options", {{"include_usage", true}}}, {"stream", true}}, "Unknown stream_options", true,
            {{"stream", true}}},
           {false, {{"max_tokens", 100}}, "use max_completion_tokens instead", true, {{"max_completion_tokens", 100}}},
           {false, {{"model", "m"}}, "use max_completion_tokens instead", false, {{"model", "m"}}},
           {false, {{"temperature", 0.5}, {"model", "m"}}, "temperature must be 1", true, {{"model", "m"}}},
           {false, {{"model", "m"}}, "temperature must be 1", false, {{"model", "m"}}},
           {false, json::array(), "temperature", false, json::array()},
       }) {
    // The function edits the body in place and the rows are const, so it works on a copy.
    json body = c.body;
    EXPECT_EQ(strip_unsupported_params(c.anthropic, body, c.error), c.changed) << c.error;
    // Checked for unchanged rows too: a false result must leave the body exactly as it was.
    EXPECT_EQ(body, c.after) << c.error;
  }
}

}  // namespace
}  // namespace velmo

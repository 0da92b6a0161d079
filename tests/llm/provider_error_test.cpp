// The provider's own words in an error body.
#include "llm/provider_error.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(ProviderErrorText, FindsTheMessageInEachShapeAndHidesTheKey) {
  struct Case {
    std::string body;
    std::optional<std::string> key;
    std::optional<std::string> text;
  };
  const std::string long_message(500, 'x');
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
           {"bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
       }) {
    ProviderError error = provider_error_text(429, c.body, c.key);
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.text, c.text) << c.body;
  }
}

}  // namespace
}  // namespace velmo

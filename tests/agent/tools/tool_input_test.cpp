/*
 * Checks how fields are read from a tool's JSON input, which may have the wrong type, lack the
 * field or not be an object at all. Required strings then give an error, numbers give none and
 * flags give false.
 */
#include "agent/tools/tool_input.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tool_input_test {

using nlohmann::json;
using namespace velmo::tools;

// Blank text counts as not given, yet a value with other characters keeps its outer blanks.
TEST(JsonRequiredStr, GivesTheStringUntrimmedOrNamesTheField) {
  EXPECT_EQ(json_required_str(json{{"path", "  a.txt "}}, "path").value(), "  a.txt ");
  for (const json& input : {json{{"path", " \t\n"}}, json{{"path", 5}}, json{{"other", "x"}}, json::array({"path"}),
                            json("path")}) {
    auto got = json_required_str(input, "path");
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error(), "не задано поле «path»");
  }
}

TEST(JsonGetU64, ReadsNumbersAndDecimalTexts) {
  const std::optional<std::uint64_t> none;
  struct Case {
    json value;
    std::optional<std::uint64_t> expected;
  };
  // Numbers are cut towards zero and capped at the largest value: 2.9 gives 2, 1e30 gives
  // 18446744073709551615. Negative ones are refused, even -0.5. Texts are stricter: one past the
  // largest value is refused, as is "1.5".
  const Case cases[] = {
      {7, 7},
      {2.9, 2},
      {0.4, 0},
      {-1, none},
      {-0.5, none},
      {1e30, 18446744073709551615u},
      {18446744073709551615u, 18446744073709551615u},
      {" +12 ", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", none},
      {"1 2", none},
      {"-0", none},
      {"+", none},
      {"-", none},
      {"", none},
      {"1.5", none},
      {true, none},
      {nullptr, none},
  };
  for (const auto& c : cases) EXPECT_EQ(json_get_u64(json{{"n", c.value}}, "n"), c.expected) << c.value;
  EXPECT_EQ(json_get_u64(json::object(), "n"), none);
  EXPECT_EQ(json_get_u64(json::array({1}), "n"), none);
}

// The text is compared exactly, so another case or a leading blank makes it false, and so does the
// number 1.
TEST(JsonGetFlag, TrueOnlyForTrueAndTheExactText) {
  EXPECT_TRUE(json_get_flag(json{{"f", true}}, "f"));
  EXPECT_TRUE(json_get_flag(json{{"f", "true"}}, "f"));
  for (const json& value : {json(false), json("True"), json(" true"), json(1), json(nullptr)})
    EXPECT_FALSE(json_get_flag(json{{"f", value}}, "f")) << value;
  EXPECT_FALSE(json_get_flag(json::object(), "f"));
}

}  // namespace tool_input_test

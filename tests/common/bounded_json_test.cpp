// The bounded JSON reader: the depth and size limits, the members it drops, the repeats it notes.
#include "common/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

constexpr JsonLimits kRefuse{.max_bytes = 1 << 20};
constexpr JsonLimits kDrop{.max_bytes = 1 << 20, .deep_member = DeepMember::drop};

TEST(BoundedJson, ReadsWhatTheLibraryReads) {
  const char* text = R"( {"s": "ü\n", "i": -3, "u": 18446744073709551615, "f": 1.5e3, "n": null,
                         "b": [true, false, {}, []], "o": {"k": {"z": 1}}} )";
  auto read = read_json(text, kRefuse);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value, json::parse(text));
  EXPECT_TRUE(read->dropped.empty());
  EXPECT_TRUE(read->repeated.empty());
}

TEST(BoundedJson, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    JsonErrorKind kind;
  } cases[] = {
      {"one level too deep", nested_arrays(kJsonMaxDepth + 1), kRefuse, JsonErrorKind::too_deep},
      {"objects too deep", nested_objects(kJsonMaxDepth + 1), kRefuse, JsonErrorKind::too_deep},
      {"20 000 levels", nested_arrays(20'000), kRefuse, JsonErrorKind::too_deep},
      {"deep below a top-level array, even when dropping", nested_arrays(20'000), kDrop, JsonErrorKind::too_deep},
      {"a lower limit", nested_arrays(3), {.max_bytes = 100, .max_depth = 2}, JsonErrorKind::too_deep},
      {"one byte over the size", "[1] ", {.max_bytes = 3}, JsonErrorKind::too_large},
      {"empty", "", kRefuse, JsonErrorKind::syntax},
      {"text after the value", "{} x", kRefuse, JsonErrorKind::syntax},
      {"not UTF-8", "[\"\xff\"]", kRefuse, JsonErrorKind::syntax},
      {"cut short", R"({"a": [1, )", kRefuse, JsonErrorKind::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json(c.text, c.limits);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().message;
  }
  EXPECT_EQ(read_json(nested_arrays(300), kRefuse).error().message, "JSON nested deeper than 256 levels");
  EXPECT_EQ(read_json("[1] ", {.max_bytes = 3}).error().message, "JSON text of 4 bytes, more than 3");
}

TEST(BoundedJson, TheLimitsThemselvesAreAccepted) {
  auto deepest = read_json(nested_arrays(kJsonMaxDepth, "7"), kRefuse);
  ASSERT_TRUE(deepest) << deepest.error().message;
  const json* inner = &deepest->value;
  for (std::size_t level = 1; level < kJsonMaxDepth; ++level) inner = &inner->at(0);
  EXPECT_EQ(*inner, json::array({7}));
  EXPECT_TRUE(read_json("[1]", {.max_bytes = 3}));
}

TEST(BoundedJson, DropLeavesOutOnlyTheTopLevelMembersThatAreTooDeep) {
  std::string text = R"({"a": 1, "deep": {"x": 2, "y": )" + nested_arrays(20'000) + R"(, "z": 3}, "b": )" +
                     nested_arrays(kJsonMaxDepth - 1) + R"(, "again": )" + nested_arrays(kJsonMaxDepth) +
                     R"(, "c": {"d": [true]}})";
  auto read = read_json(text, kDrop);
  ASSERT_TRUE(read) << read.error().message;
  json expected = {{"a", 1}, {"b", json::parse(nested_arrays(kJsonMaxDepth - 1))}, {"c", {{"d", {true}}}}};
  EXPECT_EQ(read->value, expected);
  EXPECT_EQ(read->dropped, (std::vector<std::string>{"deep", "again"}));
}

TEST(BoundedJson, RepeatedMembersAreNotedWhereTheyAreAndTheLastOneKept) {
  auto read = read_json(R"({"a": 1, "v": {"t": 1, "t": 2}, "l": [0, {"k": 1, "k": 3}], "a": 4})", kRefuse);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value, json::parse(R"({"a": 4, "v": {"t": 2}, "l": [0, {"k": 3}]})"));
  ASSERT_EQ(read->repeated.size(), 3u);
  EXPECT_EQ(read->repeated[0].object, std::vector<std::string>{"v"});
  EXPECT_EQ(read->repeated[0].key, "t");
  EXPECT_EQ(read->repeated[1].object, (std::vector<std::string>{"l", "1"}));
  EXPECT_EQ(read->repeated[1].key, "k");
  EXPECT_TRUE(read->repeated[2].object.empty());
  EXPECT_EQ(read->repeated[2].key, "a");
}

}  // namespace
}  // namespace velmo

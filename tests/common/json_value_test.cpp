/*
 * Checks that a JsonValue owns its JSON: copies are independent and compare by content, and an
 * empty or moved-from one reads as null and can be written again.
 */
#include "common/json_value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace velmo {
namespace {

TEST(JsonValue, CopiesAreDeepAndCompareByValue) {
  JsonValue original(nlohmann::json{{"a", {1, 2}}});
  JsonValue copy = original;
  EXPECT_EQ(copy, original);
  (*copy)["a"].push_back(3);
  // The push went through the copy, so the original must still hold two elements.
  EXPECT_EQ(*original, (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_NE(copy, original);
  original = copy;
  EXPECT_EQ(original, copy);
  EXPECT_EQ(original->at("a").size(), 3u);
}

TEST(JsonValue, EmptyAndMovedFromHoldNullAndCanBeWritten) {
  JsonValue empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(empty, JsonValue(nullptr));

  JsonValue from(nlohmann::json("x"));
  JsonValue to = std::move(from);
  EXPECT_EQ(*to, "x");
  EXPECT_TRUE(std::as_const(from)->is_null());
  (*from)["k"] = 1;
  EXPECT_EQ(*from, (nlohmann::json{{"k", 1}}));
}

}  // namespace
}  // namespace velmo

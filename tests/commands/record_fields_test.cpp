// Reading a record argument's members with the argument reader's complaints.
#include "commands/record_fields.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;

// The checks share one record, whose members cover a string, null, a boolean, an integer, a
// fraction and a list, so that each reader meets both a fitting value and a wrong one.
TEST(RecordFields, MembersAndComplaints) {
  const json value = {{"id", "c1"}, {"none", nullptr}, {"flag", true}, {"count", -3}, {"big", 1.5}, {"list", json::array()}};
  auto fields = RecordFields::of(value, "struct LocalChat");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->text("id").value(), "c1");
  EXPECT_EQ(fields->text("missing").error(), "missing field `missing`");
  // A null member counts as present, so the complaint is about its type; optional_text takes both
  // null and absence as nullopt.
  EXPECT_EQ(fields->text("none").error(), "invalid type: null, expected a string");
  EXPECT_EQ(fields->optional_text("none").value(), std::nullopt);
  EXPECT_EQ(fields->optional_text("missing").value(), std::nullopt);
  // Optional excuses only null and absence: a value of another type is still an error.
  EXPECT_EQ(fields->optional_text("flag").error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(fields->optional_flag("flag").value(), true);
  EXPECT_EQ(fields->optional_integer("count").value(), -3);
  EXPECT_EQ(fields->optional_integer("big").error(), "invalid type: floating point `1.5`, expected i64");
  // required asks only that the member exists, so null passes.
  EXPECT_EQ(fields->required("none").value()->is_null(), true);
  EXPECT_EQ(fields->required("gone").error(), "missing field `gone`");
  EXPECT_EQ(fields->find("list")->is_array(), true);

  EXPECT_EQ(RecordFields::of(json("x"), "struct LocalChat").error(), "invalid type: string \"x\", expected struct LocalChat");
}

}  // namespace
}  // namespace velmo

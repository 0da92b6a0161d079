/*
 * Checks the choice among three Russian forms by the last digits: 21 and 101 take the first, 22
 * the second, while 11, 12 and 111 take the third despite their last digit.
 */
#include "common/plural.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {
namespace {

TEST(RussianPlural, FormsByTheLastDigits) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {0, "строк"},  {1, "строка"},  {2, "строки"},  {4, "строки"},  {5, "строк"},   {11, "строк"},
      {12, "строк"}, {14, "строк"},  {21, "строка"}, {22, "строки"}, {101, "строка"}, {111, "строк"},
  };
  for (const auto& [n, form] : cases) EXPECT_EQ(russian_plural(n, "строка", "строки", "строк"), form) << n;
}

}  // namespace
}  // namespace velmo

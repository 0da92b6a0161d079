#include "common/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8Lossy, KeepsValidTextAndReplacesInvalidBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"settings.json", "settings.json"},
      {"папка", "папка"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xD0", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::utf8_lossy(c.in), c.out) << c.in;
}

#include "agent/office/number_text.hpp"

#include <gtest/gtest.h>

namespace velmo::office {
namespace {

TEST(DetectNumber, NumbersInTheirStoredForm) {
  struct Case {
    std::string text;
    std::string number;
  };
  const Case cases[] = {
      {"42", "42"},
      {" -3,5 ", "-3.5"},
      {"1 234 567", "1234567"},
      {"1\xC2\xA0"
       "234,50",
       "1234.50"},
      {"12,5%", "0.125"},
      {"15%", "0.15"},
      {"1e5", "1e5"},
      {".5", ".5"},
      {"0,5", "0.5"},
      {"0.25", "0.25"},
      {"0", "0"},
      {"-0", "-0"},
      // One comma without a point is a decimal comma, whatever the digits after it.
      {"1,234", "1.234"},
      // No exponent in a percentage's value, however large.
      {"1e22%", "100000000000000000000"},
      // A value below the smallest double is zero, still a number.
      {"1e-400", "1e-400"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_number(c.text), c.number) << c.text;
}

TEST(DetectNumber, TextsThatStayText) {
  const std::string texts[] = {
      "",           "   ",   "007",   "-01", "12 34", "1 2345", "1234 567", "1,234.5",    "+7",
      "2024-01-05", "1.2.3", "1,2,3", "abc", "12abc", "1e",     "e5",       "inf",        "nan",
      "0x10",       "1e400", "%",     "-",   ".",     "--5",    "5-",       "1 234 5678", "1234567890123456789012345",
      "１２",
  };
  for (const std::string& text : texts) EXPECT_EQ(detect_number(text), std::nullopt) << text;
}

}  // namespace
}  // namespace velmo::office

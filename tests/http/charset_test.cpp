/*
 * Checks the two steps that turn an HTTP body into text: taking the charset out of a Content-Type
 * value, and decoding the bytes from that charset into UTF-8.
 */
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmo::http {
namespace {

TEST(Charset, TheContentTypesCharsetParameter) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  // The parameter's name matches in any case, while quotes and blanks around the value are
  // dropped. An empty value counts as no charset.
  const Case cases[] = {
      {"application/json", std::nullopt},
      {"text/html; charset=windows-1251", "windows-1251"},
      {"text/html;CHARSET=\"KOI8-R\" ; q=1", "KOI8-R"},
      {"text/plain; format=flowed; charset= utf-8 ", "utf-8"},
      {"text/plain; charset=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
}

TEST(Charset, BodiesAreDecodedWithEveryBadByteReplaced) {
  struct Case {
    std::string body;
    std::optional<std::string> charset;
    std::string text;
  };
  // EF BF BD is U+FFFD, the replacement character. The literals are split because a hex escape
  // would take the following b as another digit.
  const Case cases[] = {
      {"\xcf\xf0\xe8\xe2\xe5\xf2", "windows-1251", "Привет"},
      {"\xf0\xd2\xc9\xd7\xc5\xd4", "KOI8-R", "Привет"},
      {"a\xff" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"a\xff" "b", "UTF-8", "a\xEF\xBF\xBD" "b"},
      // An unknown name reads as UTF-8.
      {"\xd0\xb0", "no-such-charset", "а"},
      // Shift_JIS: a byte that starts no character, then a lead byte cut off at the end.
      {"a\x80" "b\x82", "SHIFT_JIS", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.charset), c.text) << c.body;
}

}  // namespace
}  // namespace velmo::http

/*
 * Checks Base64 in two forms: the standard alphabet with padding, encoded and decoded back, and
 * the URL-safe one, which is only encoded here.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Base64, StandardRoundTripsAndRefusesWhatIsNotBase64) {
  // The explicit length 3 keeps the leading zero byte, at which a plain literal would end.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                            std::string("\0\xff\x10", 3)}) {
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  // FB FF splits into the six-bit groups 62, 63 and 60, so both symbols of the alphabet appear.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64, UrlSafeUsesTheUrlAlphabetWithoutPadding) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_safe_base64(c.bytes), c.text);
}

}  // namespace
}  // namespace velmo

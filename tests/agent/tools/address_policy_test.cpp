#include "agent/tools/address_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::tools {
namespace address_policy_test {

TEST(AddressPolicy, PrivateAddressesByTheirRanges) {
  const std::vector<std::string> internal = {
      "127.0.0.1",
      "10.1.2.3",
      "100.64.1.1",
      "100.127.255.255",
      "169.254.1.1",
      "172.31.0.1",
      "172.16.0.1",
      "192.168.1.10",
      "0.1.2.3",
      "224.0.0.1",
      "239.255.255.255",
      "255.255.255.255",
      "::",
      "::1",
      "fe80::1",
      "febf::1",
      "fd00::1",
      "fc00::1",
      "ff02::1",
      "::ffff:127.0.0.1",
      "::ffff:10.0.0.1",
      "64:ff9b::7f00:1",
      "64:ff9b::a9fe:101",
      "2002:c0a8:010a::",
      "[::1]",
  };
  const std::vector<std::string> public_ones = {
      "8.8.8.8",     "240.0.0.1", "172.32.0.1",     "172.15.255.255",   "100.128.0.1",       "169.253.0.1",
      "2001:db8::1", "fec0::1",   "::ffff:8.8.8.8", "64:ff9b::808:808", "64:ff9b:1::7f00:1", "2002:808:808::",
      "::127.0.0.1", "::2",
  };
  for (const std::string& text : internal) {
    const auto address = IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_TRUE(is_private_address(*address)) << text;
  }
  for (const std::string& text : public_ones) {
    const auto address = IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_FALSE(is_private_address(*address)) << text;
  }
  for (const char* text : {"", "localhost", "1.2.3", "1.2.3.4.5", "::1%lo", "[::1"})
    EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST(AddressPolicy, TableCountsLoopbackAsPublicAndKnowsOnlyItsNames) {
  const TableAddressPolicy table({{"site.test", {"127.0.0.1", "::1"}}});
  EXPECT_FALSE(table.is_internal(*IpAddress::parse("127.0.0.1")));
  EXPECT_TRUE(table.is_internal(*IpAddress::parse("127.0.0.2")));
  EXPECT_TRUE(table.is_internal(*IpAddress::parse("::1")));
  const auto site = table.resolve("site.test", 80);
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(*site, (std::vector{*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")}));
  const auto nowhere = table.resolve("nowhere.test", 80);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "Name or service not known");
}

}  // namespace address_policy_test
}  // namespace velmo::tools

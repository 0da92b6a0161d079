#include "agent/tools/address_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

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
      // Reserved IPv4 ranges, and the IPv6 forms that carry an internal IPv4 address or belong to
      // a local network.
      "192.0.0.8",
      "192.0.0.255",
      "198.18.0.1",
      "198.19.255.255",
      "::127.0.0.1",
      "::2",
      "::ffff:0:7f00:1",
      "::ffff:0:a00:1",
      "fec0::1",
      "feff::1",
      "64:ff9b:1::7f00:1",
      "64:ff9b:1::808:808",
  };
  const std::vector<std::string> public_ones = {
      "8.8.8.8",     "240.0.0.1",      "172.32.0.1",       "172.15.255.255", "100.128.0.1",     "169.253.0.1",
      "2001:db8::1", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::", "192.0.1.1",       "198.20.0.1",
      "198.17.255.255", "::8.8.8.8",   "::ffff:0:808:808", "64:ff9b:2::7f00:1", "fe00::1",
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

// Hosts as a URL gives them. Without a look-up only what the name itself says counts; with the
// policy a name is judged by what it resolves to, and a name it cannot resolve is not trusted.
TEST(AddressPolicy, HostsOfThisMachineByNameAndByLookUp) {
  struct Row {
    std::string host;
    bool by_name;    // is_internal_host_name
    bool by_lookup;  // host_is_internal with the table below
  };
  const std::vector<Row> rows = {
      {"localhost", true, true},
      {"localhost.", true, true},
      {"app.localhost", true, true},
      {"127.0.0.1", true, false},  // the table's public stand-in
      {"127.0.0.2", true, true},
      {"[::1]", true, true},
      {"10.0.0.1", true, true},
      {"0x7f.1", true, true},  // a number form no literal parser takes
      {"2130706433", true, true},
      {"site.test", false, false},
      {"inside.test", false, true},
      {"mixed.test", false, true},
      {"nowhere.test", false, true},
      {"example.org", false, true},
      {"notlocalhost", false, true},
  };
  const auto table = std::make_shared<const TableAddressPolicy>(std::map<std::string, std::vector<std::string>>{
      {"site.test", {"127.0.0.1"}}, {"inside.test", {"192.168.1.2"}}, {"mixed.test", {"127.0.0.1", "10.1.1.1"}}});
  for (const Row& row : rows) {
    EXPECT_EQ(is_internal_host_name(row.host), row.by_name) << row.host;
    EXPECT_EQ(host_is_internal(row.host, 80, table, {}), row.by_lookup) << row.host;
  }
}

}  // namespace address_policy_test
}  // namespace velmo::tools

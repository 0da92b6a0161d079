/*
 * Checks that url_host returns the lower-cased host without user info or port, keeping the
 * brackets of an IPv6 address and ignoring blanks around the text. Input with no host, or with a
 * blank inside it, gives nullopt rather than an empty string.
 */
#include "agent/tools/url_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::tools {
namespace url_host_test {

TEST(UrlHost, LowerCasedHostOrNone) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM/a?b", "example.com"},
      {" \u00a0http://user:pw@Docs.Example.com:8080/x\n", "docs.example.com"},
      {"ftp://files.example.org", "files.example.org"},
      {"http://[::1]:3000/", "[::1]"},
      {"example.com/path", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.text), c.host) << c.text;
}

}  // namespace url_host_test
}  // namespace velmo::tools

/*
 * Pins down three rules for following redirects: when two URLs share an origin, what a Location
 * value resolves to or whether it is refused, and which request headers count as credentials. Each
 * test is a table run through one function, with no network involved.
 */
#include "http/redirect.hpp"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(RedirectRules, OriginIsSchemeHostAndPortWithDefaultsFilledIn) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Missing ports become 80 for http and 443 for https, scheme and host compare without case, and
  // user:pw is left out. A subdomain is another origin.
  const Case cases[] = {
      {"http://example.com/a", "http://example.com:80/b?q", true},
      {"HTTPS://Example.COM/", "https://example.com:443/x", true},
      {"http://example.com/", "https://example.com/", false},
      {"http://example.com:8080/", "http://example.com:8081/", false},
      {"http://example.com/", "http://api.example.com/", false},
      {"http://user:pw@example.com/", "http://example.com/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    ASSERT_TRUE(origin_of(c.a) && origin_of(c.b));
    EXPECT_EQ(*origin_of(c.a) == *origin_of(c.b), c.same);
  }
  EXPECT_FALSE(origin_of("/relative/only"));
}

TEST(RedirectRules, LocationIsResolvedAgainstTheCurrentUrl) {
  struct Case {
    std::string location;
    std::optional<std::string> resolved; // none: refused
  };
  const std::string base = "https://api.example.com/v1/chat?x=1";
  // Against the base, "next" replaces the last segment "chat" and the query is dropped, "//cdn..."
  // keeps only the scheme, and a space becomes %20. Schemes other than http and https are refused.
  const Case cases[] = {
      {"/v2/chat", "https://api.example.com/v2/chat"},
      {"next", "https://api.example.com/v1/next"},
      {"//cdn.example.net/file", "https://cdn.example.net/file"},
      {"http://other.example/", "http://other.example/"},
      {"/a b", "https://api.example.com/a%20b"},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto resolved = resolve_redirect(base, c.location);
    // Must stop on a mismatch, since the values are dereferenced next.
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value()) << (resolved ? *resolved : resolved.error().message);
    if (c.resolved) {
      EXPECT_EQ(*resolved, *c.resolved);
    }
  }
}

TEST(RedirectRules, CredentialHeaders) {
  struct Case {
    Header header;
    bool credential;
  };
  // Names match whole and without case, so X-Api-Key-Id does not count. The third field set to
  // true makes a header a credential whatever its name, as the two X-Session rows show.
  const Case cases[] = {
      {{"cookie", "a=1"}, true},
      {{"AUTHORIZATION", "Bearer t"}, true},
      {{"Proxy-Authorization", "Basic cDpw"}, true},
      {{"X-Api-Key", "k"}, true},
      {{"api-key", "k"}, true},
      {{"X-GOOG-API-KEY", "k"}, true},
      {{"X-Session", "k", true}, true},
      {{"X-Session", "k"}, false},
      {{"X-Api-Key-Id", "k"}, false},
      {{"Accept", "*/*"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_credential(c.header), c.credential) << c.header.name;
}

} // namespace
} // namespace velmo::http

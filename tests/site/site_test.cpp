/*
 * Checks how addresses are parsed, compared and built, mostly with tables of input text and
 * expected result. parse_url comes first in the path of data: its Url is what the functions for
 * origins, site comparison, API addresses, site pages and deep links work on. Many cases try to
 * lead an address away from the site with dot segments, extra slashes or a similar host. The last
 * two tests take the site's address from the environment and hand a page to a recording opener.
 */
#include "site/site.hpp"

#include "config/site_address.hpp"
#include "desktop/headless/headless.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// For text that a test takes to be valid. A failed parse is recorded without stopping the test,
// which goes on with an empty Url, so look at this message before any later one.
Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Url{});
}

// Built on first use, inside a running test, so a failed parse is reported there.
const Url& site() {
  static const Url parsed = url("https://velmo.app");
  return parsed;
}

TEST(UrlOrigin, WritesPortOnlyWhenNotTheDefault) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
  // A port is left out only when it is the default of its own scheme: 443 disappears after https
  // but stays after http. Scheme and host come out in lower case, and a scheme other than http and
  // https gives the text null.
  for (auto c : std::initializer_list<Case>{
           {"https://velmo.app:443/x?y#z", "https://velmo.app"},
           {"https://velmo.app:8443/", "https://velmo.app:8443"},
           {"http://velmo.app:80", "http://velmo.app"},
           {"http://velmo.app:443", "http://velmo.app:443"},
           {"HTTPS://Velmo.APP/Path", "https://velmo.app"},
           {"http://[::1]:8080/", "http://[::1]:8080"},
           {"velmo://open/chat/1", "null"},
           {"file:///etc/passwd", "null"},
           {"mailto:a@b.c", "null"},
       }) {
    EXPECT_EQ(url_origin(url(c.url)), c.origin) << c.url;
  }
}

TEST(SameSite, SameOriginOrOneWayWww) {
  struct Case {
    std::string_view site;
    std::string_view other;
    bool same;
  };
  for (auto c : std::initializer_list<Case>{
           {"https://velmo.app", "https://velmo.app/chat?x=1", true},
           {"https://velmo.app", "https://VELMO.app:443/", true},
           {"https://velmo.app", "https://velmo.app:8443/", false},
           {"https://velmo.app", "http://velmo.app/", false},
           {"https://velmo.app", "https://www.velmo.app:9999/", true},
           {"https://velmo.app", "http://www.velmo.app/", false},
           {"https://www.velmo.app", "https://velmo.app/", false},
           {"https://velmo.app", "https://evil.velmo.app/", false},
           {"https://velmo.app", "https://velmo.app.evil.com/", false},
           {"https://velmo.app", "https://wwwvelmo.app/", false},
           {"velmo://a", "velmo://a", false},
       }) {
    EXPECT_EQ(same_site(url(c.site), url(c.other)), c.same) << c.site << " / " << c.other;
  }
}

// The path is judged after its dot segments are resolved: /api/x/../y becomes /api/y and passes,
// while /api/../x becomes /x and is refused. /api/../api/me passes because it ends up under /api/
// again.
TEST(ApiUrl, StaysUnderApiOnTheSite) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> result;
  };
  // The refused cases hide the same step upwards: %2e counts as a dot, a backslash as a slash, and
  // a tab is dropped before the path is read. A double slash after /api stays part of the path and
  // does not start a new host.
  for (auto c : std::initializer_list<Case>{
           {"/api/", "https://velmo.app/api/"},
           {"/api/chats?limit=5#top", "https://velmo.app/api/chats?limit=5#top"},
           {"/api/x/../y", "https://velmo.app/api/y"},
           {"/api/x/%2e%2e/y", "https://velmo.app/api/y"},
           {"/api/../api/me", "https://velmo.app/api/me"},
           {"/api//evil.com/x", "https://velmo.app/api//evil.com/x"},
           {"/api", std::nullopt},
           {"/API/me", std::nullopt},
           {"api/me", std::nullopt},
           {"/api/..", std::nullopt},
           {"/api/../x", std::nullopt},
           {"/api/%2e%2e/x", std::nullopt},
           {"/api/%2E%2E/x", std::nullopt},
           {"/api/.%2e/x", std::nullopt},
           {"/api/%2e./x", std::nullopt},
           {"/api/x\\..\\..\\y", std::nullopt},
           {"/api/\t../x", std::nullopt},
       }) {
    auto result = api_url(site(), c.path);
    // Stops on a mismatch, so that the expected value is read below only when there is one.
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.path;
    if (result) {
      EXPECT_EQ(result->text, *c.result) << c.path;
    }
  }
}

TEST(ApiUrl, KeepsTheSitePort) {
  // The site's own path is replaced, not joined, so its closing slash is not doubled.
  auto result = api_url(url("http://127.0.0.1:4567/"), "/api/me");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "http://127.0.0.1:4567/api/me");
}

// Unlike api_url, the function returns a plain Url and mends the path instead of refusing it.
// Leading slashes shrink to one, so //evil.com, which would otherwise name another host, becomes
// the path /evil.com. Steps above the root stop there, which turns /%2e%2e/%2e%2e/pricing into
// /pricing.
TEST(SitePageUrl, NeverLeavesTheSite) {
  struct Case {
    std::string_view path;
    std::string_view result;
  };
  for (auto c : std::initializer_list<Case>{
           {"", "https://velmo.app/"},
           {"/", "https://velmo.app/"},
           {"/support", "https://velmo.app/support"},
           {"support?x=1", "https://velmo.app/support?x=1"},
           {"///evil.com/x", "https://velmo.app/evil.com/x"},
           {"//evil.com", "https://velmo.app/evil.com"},
           {"/%2e%2e/%2e%2e/pricing", "https://velmo.app/pricing"},
       }) {
    EXPECT_EQ(site_page_url(site(), c.path).text, c.result) << c.path;
  }
}

TEST(DeepLinkPath, MapsTheOwnSchemeToRoutes) {
  struct Case {
    std::string_view link;
    std::optional<std::string_view> route;
  };
  for (auto c : std::initializer_list<Case>{
           {"velmo://open/chat/abc-1", "/chat/abc-1"},
           {"velmo://chat/abc-1", "/chat/abc-1"},
           {"velmo:chat/abc-1", "/chat/abc-1"},
           {"velmo://open", "/"},
           {"velmo://settings", "/settings"},
           {"velmo://settings?tab=keys", "/settings?tab=keys"},
           {"velmo://open/", "/"},
           {"velmo://open?tab=memory&x=1", "/?tab=memory&x=1"},
           {"velmo://open#frag", "/#frag"},
           {"velmo://openai/x", "/openai/x"},
           {"VELMO://settings/keys", "/settings/keys"},
           {"velmo://chat/a%20b", "/chat/a%20b"},
           {"velmo://chat/a'b", std::nullopt},
           {"velmo://chat/a\"b", std::nullopt},
           {"velmo://chat/a(b)", std::nullopt},
           {"https://velmo.app/chat/abc", std::nullopt},
           {"velmo-ui://localhost/chat", std::nullopt},
       }) {
    auto route = deep_link_path(url(c.link));
    ASSERT_EQ(route.has_value(), c.route.has_value()) << c.link;
    if (route) {
      EXPECT_EQ(*route, *c.route) << c.link;
    }
  }
}

TEST(ParseUrl, RefusesTextWithoutScheme) {
  for (std::string_view text : {"", "not a url", "/api/x", "://x", "1http://x", "https://bad host/"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
  // Spaces around the text are trimmed, and a tab or line feed inside it is dropped, so the path
  // reads /ab.
  EXPECT_EQ(url("  https://velmo.app/a\tb\n ").text, "https://velmo.app/ab");
  EXPECT_EQ(url("mailto:a@b.c").text, "mailto:a@b.c");
}

TEST(ParseUrl, KeepsCredentialsQueryAndFragment) {
  struct Case {
    std::string_view text;
    std::optional<std::string> user, password, query, fragment;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://h/a?b=1#f", std::nullopt, std::nullopt, "b=1", "f"},
           {"https://h/a?#", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {"http://u:p@h/", "u", "p", std::nullopt, std::nullopt},
           {"http://@h/", "", std::nullopt, std::nullopt, std::nullopt},
           {"http://:p@h/", "", "p", std::nullopt, std::nullopt},
           {"mailto:a@b.c?subject=x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       }) {
    Url parsed = url(c.text);
    EXPECT_EQ(parsed.user, c.user) << c.text;
    EXPECT_EQ(parsed.password, c.password) << c.text;
    EXPECT_EQ(parsed.query, c.query) << c.text;
    EXPECT_EQ(parsed.fragment, c.fragment) << c.text;
  }
}

TEST(UrlWith, ReplacesPathQueryAndFragmentAndDropsCredentials) {
  // The new path replaces /a/ rather than being added to it, and nullopt removes the fragment.
  // Host and port stay, including the encoded zone of the IPv6 address.
  auto changed = url_with(url("http://u:p@[fe80::1%25eth0]:8080/a/?x=1#f"), "/a/b", "x=1&y=2", std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->text, "http://[fe80::1%25eth0]:8080/a/b?x=1&y=2");
  EXPECT_EQ(changed->path, "/a/b");
  EXPECT_EQ(changed->query, "x=1&y=2");
  EXPECT_FALSE(changed->user || changed->password || changed->fragment);
  // An address without a host cannot take a path, so there is no result.
  EXPECT_FALSE(url_with(url("mailto:a@b.c"), "/x", std::nullopt, std::nullopt));
}

TEST(ConfiguredSite, ComesFromTheEnvironment) {
  {
    testing::ScopedEnv env(site_url_variable, "http://127.0.0.1:4567");
    auto configured = configured_site();
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(url_origin(*configured), "http://127.0.0.1:4567");
  }
  testing::ScopedEnv env(site_url_variable, "no site");
  auto configured = configured_site();
  ASSERT_FALSE(configured);
  EXPECT_TRUE(configured.error().starts_with("адрес сайта")) << configured.error();
}

TEST(OpenSite, HandsThePageToTheOpener) {
  testing::ScopedEnv env(site_url_variable, "https://velmo.app");
  auto backend = desktop::headless::HeadlessBackend::create();
  auto app = desktop::headless::RunningApp::start(backend, desktop::Builder(backend));
  ASSERT_TRUE(app) << app.error();

  // The path is mended as in the SitePageUrl test, so the opener gets an address on the site even
  // for text that looks like another host.
  ASSERT_TRUE(open_site((*app)->handle(), "//evil.com/support"));
  using Call = desktop::headless::RecordingOpener::Call;
  std::vector<Call> expected{{Call::Kind::url, "https://velmo.app/evil.com/support"}};
  EXPECT_EQ(backend->opener().calls(), expected);

  // The opener's own error text has to come back unchanged from open_site.
  backend->opener().fail_with("нет браузера");
  auto failed = open_site((*app)->handle(), "/support");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "нет браузера");
}

}  // namespace
}  // namespace velmo

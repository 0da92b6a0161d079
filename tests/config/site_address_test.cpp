/*
 * Checks where the site address comes from and what is derived from it. The setting is read from
 * the environment first and from the build settings otherwise; parsing turns such a text into an
 * origin, a www origin and an updater endpoint, or an error message. The setting tests change the
 * process environment through a guard object that restores it on leaving its scope.
 */
#include "config/site_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "config/build_settings.hpp"

using velmo::parse_site_address;

namespace {

// Sets or clears VELMO_SITE_URL for one test and puts the old value back.
class SiteUrlVariable {
 public:
  explicit SiteUrlVariable(const char* value) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(velmo::site_url_variable)) m_old = old;
    if (value)
      ::setenv(velmo::site_url_variable, value, 1);
    else
      ::unsetenv(velmo::site_url_variable);
  }
  ~SiteUrlVariable() {
    if (m_old)
      ::setenv(velmo::site_url_variable, m_old->c_str(), 1);
    else
      ::unsetenv(velmo::site_url_variable);
  }

 private:
  // Empty means the variable was not set, which differs from a variable set to an empty string;
  // the destructor restores each case as it was.
  std::optional<std::string> m_old;
};

TEST(SiteUrlSetting, TheEnvironmentOverridesTheBuiltInAddress) {
  const std::string built_in(velmo::build_settings().site_url);
  {
    SiteUrlVariable unset(nullptr);
    EXPECT_EQ(velmo::site_url_setting(), built_in);
  }
  {
    // A variable that is set but empty counts as not set.
    SiteUrlVariable empty("");
    EXPECT_EQ(velmo::site_url_setting(), built_in);
  }
  {
    SiteUrlVariable set("http://127.0.0.1:4321");
    EXPECT_EQ(velmo::site_url_setting(), "http://127.0.0.1:4321");
  }
}

TEST(SiteUrlSetting, TheBuiltInAddressParses) {
  EXPECT_TRUE(parse_site_address(velmo::build_settings().site_url).has_value());
}

struct Derived {
  const char* text;
  const char* origin;
  const char* www_origin;
  const char* updater_endpoint;
};

TEST(SiteAddress, DerivesTheOriginsAndTheUpdaterEndpoint) {
  const Derived cases[] = {
      {"https://velmo.app", "https://velmo.app", "https://www.velmo.app", "https://velmo.app/desktop/latest.json"},
      {"https://velmo.app/some/path?q=1#top", "https://velmo.app", "https://www.velmo.app",
       "https://velmo.app/desktop/latest.json"},
      {"http://127.0.0.1:4321/", "http://127.0.0.1:4321", "http://www.127.0.0.1:4321",
       "http://127.0.0.1:4321/desktop/latest.json"},
      {"HTTPS://velmo.app", "https://velmo.app", "https://www.velmo.app", "https://velmo.app/desktop/latest.json"},
  };
  for (const Derived& c : cases) {
    auto site = parse_site_address(c.text);
    // The message after the ASSERT is evaluated only when it fails, so error() is not called on a
    // parsed address.
    ASSERT_TRUE(site.has_value()) << c.text << ": " << site.error();
    EXPECT_EQ(site->origin(), c.origin) << c.text;
    EXPECT_EQ(site->www_origin(), c.www_origin) << c.text;
    EXPECT_EQ(site->updater_endpoint(), c.updater_endpoint) << c.text;
  }
}

TEST(SiteAddress, RefusesWhatIsNoAbsoluteUrlWithAHost) {
  for (const char* text :
       {"", "velmo.app", "/desktop", "https://", "file:///tmp/site", "about:blank", "https://a b/"}) {
    auto site = parse_site_address(text);
    EXPECT_FALSE(site.has_value()) << text;
    if (!site) {
      EXPECT_FALSE(site.error().empty()) << text;
    }
  }
  EXPECT_FALSE(parse_site_address(std::string_view("https://velmo.app\0.evil", 24)).has_value());
}

}  // namespace

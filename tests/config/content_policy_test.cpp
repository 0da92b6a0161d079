/*
 * Checks the content policy text, first as built from a site address alone and then as sent with a
 * page of the assembled application. A helper takes the text apart into a map from directive to
 * sources, so the tests ignore the order of the directives but not the order of the sources within
 * one. The page test compares the text for a page with the plain one and expects them to differ in
 * script-src alone.
 */
#include "config/content_policy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "config/app_context.hpp"
#include "config/site_address.hpp"

namespace {

// Splits a policy text into directive name → sources.
std::map<std::string, std::string> directives_of(const std::string& text, std::size_t* count = nullptr) {
  std::map<std::string, std::string> out;
  std::size_t seen = 0;
  std::size_t start = 0;
  // The bound includes text.size(), so an empty text, or one ending in "; ", still gives one pass
  // with an empty name, and that pass is counted.
  while (start <= text.size()) {
    std::size_t end = text.find("; ", start);
    std::string directive = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t blank = directive.find(' ');
    // A name without sources maps to an empty string. A repeated name overwrites the earlier
    // entry, while the count below still goes up.
    out[directive.substr(0, blank)] = blank == std::string::npos ? "" : directive.substr(blank + 1);
    ++seen;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (count) *count = seen;
  return out;
}

// Takes value() without a check, so the text must be an address that parses.
velmo::SiteAddress site(const char* text) { return velmo::parse_site_address(text).value(); }

TEST(ContentPolicy, HasTheTenDirectivesWithUnsafeInlineOnlyForStyles) {
  const velmo::ContentPolicy policy = velmo::make_content_policy(site("https://velmo.app"));
  std::size_t count = 0;
  const auto directives = directives_of(policy.text(), &count);
  // The count is checked apart from the map because a directive written twice would collapse into
  // one key there.
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(directives, (std::map<std::string, std::string>{
                            {"base-uri", "'none'"},
                            {"connect-src", "ipc: http://ipc.localhost"},
                            {"default-src", "'self'"},
                            {"font-src", "'self' data:"},
                            {"frame-src", "https://velmo.app http://127.0.0.1:*"},
                            {"img-src",
                             "'self' data: blob: https://velmo.app https://www.velmo.app http://127.0.0.1:* "
                             "http://localhost:* asset: http://asset.localhost"},
                            {"media-src",
                             "'self' data: blob: https://velmo.app http://127.0.0.1:* asset: "
                             "http://asset.localhost"},
                            {"object-src", "'none'"},
                            {"script-src", "'self'"},
                            {"style-src", "'self' 'unsafe-inline'"},
                        }));
  for (const auto& [name, sources] : directives)
    EXPECT_EQ(sources.find("'unsafe-inline'") != std::string::npos, name == "style-src") << name;
}

TEST(ContentPolicy, SiteOriginsFollowTheConfiguredAddress) {
  // The address carries the path /app, which must not reach the sources: they hold the scheme,
  // host and port only.
  const auto directives = directives_of(velmo::make_content_policy(site("http://127.0.0.1:4321/app")).text());
  EXPECT_EQ(directives.at("frame-src"), "http://127.0.0.1:4321 http://127.0.0.1:*");
  EXPECT_EQ(directives.at("media-src"),
            "'self' data: blob: http://127.0.0.1:4321 http://127.0.0.1:* asset: http://asset.localhost");
}

TEST(ContentPolicy, APageGetsTheScriptHashesInScriptSrcOnly) {
  const velmo::AppContext context = velmo::build_context(velmo::embedded_interface_files(), site("https://velmo.app"));
  const auto plain = directives_of(context.config.content_policy.text());
  const auto& hashes = velmo::embedded_interface_files().script_hashes;
  // With an empty list the expected script-src would be plain 'self', and the loop would pass
  // without having seen a hash.
  ASSERT_FALSE(hashes.empty());

  for (const char* page : {"/index.html", "/quick.html"}) {
    std::size_t count = 0;
    auto sent = directives_of(context.content_policy_for(page), &count);
    EXPECT_EQ(count, 10u);
    std::string script_src = "'self'";
    for (std::string_view hash : hashes) script_src += " " + std::string(hash);
    EXPECT_EQ(sent.at("script-src"), script_src) << page;
    EXPECT_EQ(sent.at("style-src"), "'self' 'unsafe-inline'") << page;
    // With script-src removed from both maps, one comparison covers the other nine directives.
    sent.erase("script-src");
    auto others = plain;
    others.erase("script-src");
    EXPECT_EQ(sent, others) << page;
  }
}

}  // namespace

/*
 * Checks how a request's proxy is picked from two sources: environment variables and a GIO proxy
 * resolver. Variables come from maps through an injected lookup, and the resolver is built in
 * memory, so the machine's own proxy settings play no part. The first test asks only whether the
 * variables name a proxy for a scheme; the second checks source, address and cancellation.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>

#include "http/proxy.hpp"

namespace velmo::http {
namespace {

// The map moves into the closure, and the returned pointers point into it, so they hold only while
// that closure lives. An unset variable gives nullptr, while one set to "" gives an empty string.
EnvLookup fake_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

TEST(ProxyChoice, EnvironmentVariablesFollowTheTransportsRules) {
  struct Case {
    std::string scheme;
    std::map<std::string, std::string> variables;
    bool names_proxy;
  };
  const Case cases[] = {
      {"http", {{"http_proxy", "http://p:1"}}, true},
      {"http", {{"HTTP_PROXY", "http://p:1"}}, false}, // never upper case for http
      {"https", {{"HTTPS_PROXY", "http://p:1"}}, true},
      {"https", {{"https_proxy", "http://p:1"}}, true},
      {"https", {{"http_proxy", "http://p:1"}}, false},
      {"https", {{"ALL_PROXY", "socks5://p:1"}}, true},
      {"http", {{"all_proxy", "socks5://p:1"}}, true},
      {"http", {{"http_proxy", ""}}, false},
      {"http", {{"no_proxy", "*"}}, false},
  };
  for (const Case& c : cases) {
    // Reads the first variable's name, so each case needs at least one.
    SCOPED_TRACE(c.scheme + " " + c.variables.begin()->first);
    EXPECT_EQ(environment_names_proxy(c.scheme, fake_environment(c.variables)), c.names_proxy);
  }
}

TEST(ProxyChoice, DesktopSettingsApplyWhenNoVariableDoes) {
  const char* ignore_hosts[] = {"intranet.example", nullptr};
  GProxyResolver* resolver = g_simple_proxy_resolver_new("http://127.0.0.1:3128", const_cast<gchar**>(ignore_hosts));
  g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "https", "socks://127.0.0.1:1080");
  const EnvLookup none = fake_environment({});

  struct Case {
    std::string url;
    EnvLookup env;
    ProxySource source;
    std::string proxy;
  };
  // With http_proxy set, the environment wins over the resolver and the choice carries no address,
  // only its source.
  const Case cases[] = {
      {"http://models.example/v1", none, ProxySource::Explicit, "http://127.0.0.1:3128"},
      {"https://models.example/v1", none, ProxySource::Explicit, "socks5://127.0.0.1:1080"},
      {"http://intranet.example/", none, ProxySource::Direct, ""},
      {"http://models.example/v1", fake_environment({{"http_proxy", "http://env:1"}}), ProxySource::Environment, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto choice = choose_proxy(c.url, c.env, resolver, {});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->source, c.source);
    EXPECT_EQ(choice->url, c.proxy);
  }

  // Stop is requested before the call, so the result must be Cancelled even though this resolver
  // has a proxy for the host.
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = choose_proxy("http://models.example/", none, resolver, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  g_object_unref(resolver);
}

} // namespace
} // namespace velmo::http

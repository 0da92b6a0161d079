// Which proxy a request goes through: the proxy environment variables first (read by the
// transport itself, with no_proxy), then the desktop's proxy settings through GIO.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/error.hpp"

using GProxyResolver = struct _GProxyResolver;

namespace velmo::http {

enum class ProxySource {
  Environment, // a proxy variable applies; the transport reads the variables itself
  Explicit,    // the desktop's settings name `url`
  Direct,
};

struct ProxyChoice {
  ProxySource source = ProxySource::Direct;
  std::string url;
};

using EnvLookup = std::function<const char*(const char*)>;

// Whether a proxy variable applies to `scheme`, by the transport's rules: "<scheme>_proxy",
// its upper-case form except for http (HTTP_PROXY can be set by a web server's client), then
// all_proxy and ALL_PROXY.
bool environment_names_proxy(std::string_view scheme, const EnvLookup& env);

// Chooses for `url`. A lookup the desktop cannot answer counts as direct; a stop during the
// lookup fails as Cancelled.
HttpResult<ProxyChoice> choose_proxy(std::string_view url, const EnvLookup& env, GProxyResolver* resolver,
                                     std::stop_token stop);

} // namespace velmo::http

/*
 * Decides how a request reaches its server: through a proxy named by environment variables,
 * through one from the desktop's settings, or directly. choose_proxy() checks the variables first
 * and asks the resolver when none applies, then takes the first entry of the answer that the
 * transport can use. The helpers normalise schemes and variable names for these checks.
 */
#include "http/proxy.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>

namespace velmo::http {

namespace {

std::string scheme_of(std::string_view url) {
  const std::size_t end = url.find("://");
  std::string scheme(url.substr(0, end == std::string_view::npos ? 0 : end));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

std::string uppercase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool is_set(const EnvLookup& env, const std::string& name) {
  const char* value = env(name.c_str());
  // A variable set to an empty string counts as unset.
  return value && *value;
}

// A proxy URL from the desktop in the form the transport takes, or empty when it cannot use it.
std::string usable_proxy(std::string_view proxy) {
  const std::string scheme = scheme_of(proxy);
  static constexpr std::array kKnown = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  for (std::string_view known : kKnown)
    if (scheme == known) return std::string(proxy);
  if (scheme == "socks") return "socks5" + std::string(proxy.substr(scheme.size()));
  return {};
}

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

} // namespace

bool environment_names_proxy(std::string_view scheme_view, const EnvLookup& env) {
  const std::string scheme(scheme_view);
  const std::string lower = scheme + "_proxy";
  if (is_set(env, lower)) return true;
  if (scheme != "http" && is_set(env, uppercase(lower))) return true;
  return is_set(env, "all_proxy") || is_set(env, "ALL_PROXY");
}

HttpResult<ProxyChoice> choose_proxy(std::string_view url, const EnvLookup& env, GProxyResolver* resolver,
                                     std::stop_token stop) {
  if (environment_names_proxy(scheme_of(url), env)) return ProxyChoice{ProxySource::Environment, {}};
  if (!resolver) return ProxyChoice{};
  const Error cancelled{ErrorKind::Cancelled, "request cancelled", "request cancelled"};
  if (stop.stop_requested()) return std::unexpected(cancelled);

  std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
  // Declared after the cancellable, so it is destroyed first and a running callback cannot meet a
  // freed object.
  std::stop_callback cancel_lookup(stop, [&] { g_cancellable_cancel(cancellable.get()); });
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, std::string(url).c_str(), cancellable.get(), &error);
  if (error) {
    const bool was_cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (was_cancelled) return std::unexpected(cancelled);
    return ProxyChoice{};
  }

  ProxyChoice choice;
  for (gchar** proxy = proxies; proxy && *proxy; ++proxy) {
    if (std::string_view(*proxy) == "direct://") break;
    std::string usable = usable_proxy(*proxy);
    if (usable.empty()) continue;
    choice = ProxyChoice{ProxySource::Explicit, std::move(usable)};
    break;
  }
  g_strfreev(proxies);
  return choice;
}

} // namespace velmo::http

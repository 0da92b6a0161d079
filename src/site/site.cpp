// The site rules: origins, the site's own addresses, API paths, pages and deep-link routes.
#include "site/site.hpp"

#include "config/site_address.hpp"
#include "desktop/app_handle.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace velmo {

namespace {

constexpr std::string_view api_prefix = "/api/";
constexpr std::string_view open_word = "open";

bool is_route_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/-_.?=&%#").find(c) != std::string_view::npos;
}

std::string_view strip_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return text;
}

bool has_www_host_of(const Url& site, const Url& other) {
  if (!site.has_authority() || !other.has_authority() || site.scheme != other.scheme) return false;
  // Safe to dereference only after the authority checks above. Ports are not compared here.
  const std::string& host = *other.host;
  return host.size() >= 4 && host == "www." + *site.host;
}

}  // namespace

Result<Url> configured_site() {
  std::string text = site_url_setting();
  auto checked = parse_site_address(text);
  if (!checked) return fail(fmt::format("адрес сайта {}: {}", text, checked.error()));
  auto parsed = parse_url(text);
  if (!parsed || !parsed->has_authority() || parsed->host->empty()) {
    return fail(fmt::format("адрес сайта {}: нет имени сервера", text));
  }
  return *parsed;
}

std::string url_origin(const Url& url) {
  if (!has_tuple_origin(url.scheme) || !url.has_authority()) return "null";
  if (url.port.empty()) return fmt::format("{}://{}", url.scheme, *url.host);
  return fmt::format("{}://{}:{}", url.scheme, *url.host, url.port);
}

bool same_site(const Url& site, const Url& other) {
  bool both_tuples =
      has_tuple_origin(site.scheme) && has_tuple_origin(other.scheme) && site.has_authority() && other.has_authority();
  // Ports compare as text because default ones are already cleared: ":443" on https equals no
  // port.
  if (both_tuples && site.scheme == other.scheme && site.host == other.host && site.port == other.port) return true;
  return has_www_host_of(site, other);
}

std::optional<Url> api_url(const Url& site, std::string_view path) {
  // Checked before resolving, so an absolute address is refused even when it points at the site.
  // Browsers read a backslash as a slash in web addresses, so none is let through.
  if (!path.starts_with(api_prefix) || path.find('\\') != std::string_view::npos) return std::nullopt;
  auto resolved = resolve_reference(site, path);
  // Dot segments are gone by now: "/api/../x" passes the first check but resolves to "/x" and is
  // refused here.
  if (!resolved || !same_site(site, *resolved) || !resolved->path.starts_with(api_prefix)) return std::nullopt;
  return resolved;
}

Url site_page_url(const Url& site, std::string_view path) {
  // Exactly one leading slash remains, so the text is read as a path: "//other.example/x" becomes
  // "/other.example/x" instead of naming another host.
  std::string reference = "/" + std::string(strip_leading_slashes(path));
  auto resolved = resolve_reference(site, reference);
  if (resolved && same_site(site, *resolved)) return *resolved;
  return site;
}

std::optional<std::string> deep_link_path(const Url& url) {
  if (url.scheme != deep_link_scheme) return std::nullopt;
  std::string_view rest = strip_leading_slashes(std::string_view(url.text).substr(url.scheme.size() + 1));
  if (rest.starts_with(open_word)) {
    std::string_view after = rest.substr(open_word.size());
    if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#') {
      rest = strip_leading_slashes(after);
    }
  }
  std::string route = "/" + std::string(rest);
  if (!std::ranges::all_of(route, is_route_char)) return std::nullopt;
  return route;
}

Status open_site(const desktop::AppHandle& app, std::string_view path) {
  Url site = TRY(configured_site());
  Url page = site_page_url(site, path);
  return app.services().opener->open_url(page.text);
}

}  // namespace velmo

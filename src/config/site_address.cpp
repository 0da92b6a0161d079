// Reading and parsing the service's site address.
#include "config/site_address.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "config/build_settings.hpp"

namespace velmo {

namespace {

struct SiteUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, or an empty text when the URL has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::string site_url_setting() {
  const char* from_environment = std::getenv(site_url_variable);
  if (from_environment && *from_environment) return from_environment;
  return std::string(build_settings().site_url);
}

std::string SiteAddress::origin() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string SiteAddress::www_origin() const {
  std::string out = scheme + "://www." + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string SiteAddress::updater_endpoint() const { return origin() + "/desktop/latest.json"; }

Result<SiteAddress> parse_site_address(std::string_view text) {
  std::unique_ptr<CURLU, SiteUrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  // The URL parser needs a terminated string; a text with an embedded NUL is no URL.
  std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return fail("Malformed input to a URL function");
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));

  SiteAddress site;
  site.url = url_part(url.get(), CURLUPART_URL);
  site.scheme = url_part(url.get(), CURLUPART_SCHEME);
  site.host = url_part(url.get(), CURLUPART_HOST);
  site.port = url_part(url.get(), CURLUPART_PORT);
  if (site.host.empty()) return fail(curl_url_strerror(CURLUE_NO_HOST));
  return site;
}

}  // namespace velmo

// Telling the application's own pages from every other page by their origin.
#include "config/local_pages.hpp"

#include <curl/curl.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>

#include "config/build_settings.hpp"

namespace velmo {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Sets *out to the part; false when the call failed for another reason than the part's absence.
bool read_part(CURLU* url, CURLUPart part, CURLUcode absent, std::string& out) {
  char* text = nullptr;
  CURLUcode code = curl_url_get(url, part, &text, 0);
  if (code == absent) return true;
  if (code != CURLUE_OK) return false;
  out = text;
  curl_free(text);
  return true;
}

// "scheme://authority": the URL parser also reads "scheme:/host" and "scheme:///host" as having
// a host, but a page's address in either form has none, so it is never the interface's origin.
bool has_authority(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = address.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/' && rest[2] != '\\';
}

// The origin of an address, or none when it does not parse or carries user information.
std::optional<Origin> origin_of(std::string_view address) {
  if (!has_authority(address)) return std::nullopt;
  std::string terminated(address);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Origin origin;
  std::string user, password;
  bool read = read_part(url.get(), CURLUPART_SCHEME, CURLUE_NO_SCHEME, origin.scheme) &&
              read_part(url.get(), CURLUPART_HOST, CURLUE_NO_HOST, origin.host) &&
              read_part(url.get(), CURLUPART_PORT, CURLUE_NO_PORT, origin.port) &&
              read_part(url.get(), CURLUPART_USER, CURLUE_NO_USER, user) &&
              read_part(url.get(), CURLUPART_PASSWORD, CURLUE_NO_PASSWORD, password);
  if (!read || !user.empty() || !password.empty() || origin.host.empty()) return std::nullopt;
  return origin;
}

const Origin& interface_page_origin() {
  static const Origin origin = [] {
    std::optional<Origin> parsed = origin_of(interface_origin);
    assert(parsed && "the interface origin is a fixed, valid address");
    return parsed.value_or(Origin{});
  }();
  return origin;
}

const Origin& dev_server_origin() {
  static const Origin origin = [] {
    std::optional<Origin> parsed = origin_of(dev_server_url);
    assert(parsed && "the development server's address is a fixed, valid address");
    return parsed.value_or(Origin{});
  }();
  return origin;
}

}  // namespace

LocalPages::LocalPages(DevServer dev_server) : m_dev_server(dev_server) {}

LocalPages LocalPages::for_this_build() {
  return LocalPages(build_settings().development_build ? DevServer::local : DevServer::remote);
}

std::vector<std::string> LocalPages::origins() const {
  std::vector<std::string> out{std::string(interface_origin)};
  if (m_dev_server == DevServer::local) {
    std::string_view server = dev_server_url;
    if (server.ends_with('/')) server.remove_suffix(1);
    out.emplace_back(server);
  }
  return out;
}

bool LocalPages::contains(std::string_view page_url) const {
  std::optional<Origin> origin = origin_of(page_url);
  if (!origin) return false;
  if (*origin == interface_page_origin()) return true;
  return m_dev_server == DevServer::local && *origin == dev_server_origin();
}

}  // namespace velmo

/*
 * Answers the questions a redirect raises: whether a status is one, which URL it leads to, which
 * origin a URL belongs to, and what of the request goes along. The URL work is done by libcurl's
 * URL parser, whose handles are owned by UrlHandle and whose strings are copied out by url_part().
 * The functions keep no state between calls that a caller could notice.
 */
#include "http/redirect.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace velmo::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  // The string from curl_url_get() belongs to the caller and has to go back through curl_free().
  curl_free(text);
  return out;
}

std::string ascii_lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

Error redirect_error(std::string message) { return Error{ErrorKind::Other, message, message}; }

} // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> origin_of(std::string_view url_text) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(url_text).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  return ascii_lowercase(*scheme) + "://" + ascii_lowercase(*host) + ":" + *port;
}

HttpResult<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
    return std::unexpected(redirect_error("invalid URL"));
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::unexpected(redirect_error("invalid redirect location"));
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  // Checked after resolving, so a relative location passes with the scheme of its base.
  if (!scheme || !is_http_scheme(ascii_lowercase(*scheme)))
    return std::unexpected(redirect_error("redirect to a scheme other than http or https"));
  auto resolved = url_part(url.get(), CURLUPART_URL);
  if (!resolved) return std::unexpected(redirect_error("invalid redirect location"));
  return *resolved;
}

RedirectMethod method_after_redirect(int status, std::string_view method) {
  // Method names are compared case-sensitively. A POST answered with 302 becomes a GET, while a
  // PUT answered with 302 stays a PUT and keeps its body.
  const bool becomes_get =
      (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  if (becomes_get) return {"GET", false};
  return {std::string(method), true};
}

bool is_credential(const Header& header) {
  if (header.secret) return true;
  static constexpr std::array kNames = {"Cookie",    "Authorization", "Proxy-Authorization",
                                        "X-Api-Key", "Api-Key",       "X-Goog-Api-Key"};
  for (std::string_view name : kNames)
    if (equals_ignoring_ascii_case(header.name, name)) return true;
  return false;
}

bool is_body_header(std::string_view name) {
  static constexpr std::array kNames = {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language",
                                        "Content-Location"};
  for (std::string_view body_name : kNames)
    if (equals_ignoring_ascii_case(name, body_name)) return true;
  return false;
}

} // namespace velmo::http

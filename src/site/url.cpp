// Parsing and resolving URLs on top of libcurl's URL API, with the few normalisations browsers
// make and libcurl does not (lower-case web hosts, default ports left out, encoded dot segments).
#include "site/url.hpp"

#include "common/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velmo {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

struct SpecialScheme {
  std::string_view name;
  std::string_view default_port;  // empty: the scheme has no tuple origin
};

constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"http", "80"},
    {"https", "443"},
    {"ws", "80"},
    {"wss", "443"},
    {"ftp", "21"},
    {"file", ""},
}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  auto found = std::ranges::find(special_schemes, scheme, &SpecialScheme::name);
  return found == special_schemes.end() ? nullptr : &*found;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Browsers drop tabs and line breaks anywhere and trim controls and blanks at either end.
std::string clean_input(std::string_view text) {
  auto is_trimmed = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The position of the colon that ends a scheme at the start of `text`, or none.
std::optional<std::size_t> scheme_colon(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ':') return i;
    if (!is_scheme_char(text[i])) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string text(raw);
  curl_free(raw);
  return text;
}

// An empty query or fragment is left out of the URL's text: it counts as none.
std::optional<std::string> non_empty(std::optional<std::string> part) {
  return part && !part->empty() ? part : std::nullopt;
}

// Sets one part; `value` none removes it.
bool set_part(CURLU* handle, CURLUPart part, std::optional<std::string_view> value) {
  if (!value) return curl_url_set(handle, part, nullptr, 0) == CURLUE_OK;
  std::string text(*value);
  if (text.find('\0') != std::string::npos) return false;
  return curl_url_set(handle, part, text.c_str(), 0) == CURLUE_OK;
}

// Reads a parsed URL back, normalising host and port for the web schemes.
std::optional<Url> finish(CURLU* handle) {
  Url url;
  url.scheme = ascii_lower(get_part(handle, CURLUPART_SCHEME).value_or(""));
  url.host = get_part(handle, CURLUPART_HOST);
  url.port = get_part(handle, CURLUPART_PORT).value_or("");
  const SpecialScheme* special = special_scheme(url.scheme);
  if (special && !special->default_port.empty()) {
    if (!url.host || url.host->empty()) return std::nullopt;
    std::string lowered = ascii_lower(*url.host);
    if (lowered != *url.host) {
      if (curl_url_set(handle, CURLUPART_HOST, lowered.c_str(), 0) != CURLUE_OK) return std::nullopt;
      url.host = lowered;
    }
    if (url.port == special->default_port) {
      curl_url_set(handle, CURLUPART_PORT, nullptr, 0);
      url.port.clear();
    }
  }
  if (!url.host) url.host = std::string();  // "file:///x": an authority with an empty host
  url.user = get_part(handle, CURLUPART_USER);
  url.password = get_part(handle, CURLUPART_PASSWORD);
  url.query = non_empty(get_part(handle, CURLUPART_QUERY));
  url.fragment = non_empty(get_part(handle, CURLUPART_FRAGMENT));
  auto text = get_part(handle, CURLUPART_URL);
  if (!text) return std::nullopt;
  url.text = std::move(*text);
  url.path = get_part(handle, CURLUPART_PATH).value_or("/");
  return url;
}

bool set_url(CURLU* handle, const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

// Browsers escape controls and everything beyond ASCII in an opaque path.
std::string escape_opaque(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  std::string lowered = ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The reference with every percent-encoded dot segment of its path written as plain dots, so that
// the parser removes it. libcurl 7.88 leaves "%2e%2e" alone, while browsers and servers treat it as
// "..": without this a path could leave a prefix such as "/api/" once it reached the server.
std::string fold_encoded_dots(std::string_view reference) {
  std::size_t path_end = reference.find_first_of("?#");
  std::string_view path = reference.substr(0, path_end);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (is_double_dot(segment)) {
      out += "..";
    } else if (is_single_dot(segment)) {
      out += '.';
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (path_end != std::string_view::npos) out += reference.substr(path_end);
  return out;
}

// "x://host", "x://host?q": an authority without a path.
bool has_empty_path(std::string_view rest) {
  std::size_t end = rest.find_first_of("/?#", 2);
  return end == std::string_view::npos || rest[end] != '/';
}

// libcurl writes a "/" after an authority without a path; browsers keep such a path empty for
// schemes other than the web ones ("velmo://settings" stays as it is).
void drop_added_slash(Url& url) {
  std::size_t slash = url.text.find('/', url.scheme.size() + 3);
  if (url.path != "/" || slash == std::string::npos) return;
  url.text.erase(slash, 1);
  url.path.clear();
}

}  // namespace

bool has_tuple_origin(std::string_view scheme) {
  const SpecialScheme* special = special_scheme(scheme);
  return special && !special->default_port.empty();
}

std::optional<Url> parse_url(std::string_view input) {
  std::string text = clean_input(input);
  auto colon = scheme_colon(text);
  if (!colon) return std::nullopt;
  std::string scheme = ascii_lower(std::string_view(text).substr(0, *colon));
  std::string_view rest = std::string_view(text).substr(*colon + 1);

  if (!rest.starts_with("//") && !special_scheme(scheme)) {
    return Url{.text = scheme + ":" + escape_opaque(rest),
               .scheme = scheme,
               .host = {},
               .port = {},
               .path = escape_opaque(rest),
               .user = {},
               .password = {},
               .query = {},
               .fragment = {}};
  }
  CurlUrl handle(curl_url());
  if (!handle || !set_url(handle.get(), scheme + ":" + std::string(rest))) return std::nullopt;
  auto url = finish(handle.get());
  if (url && !special_scheme(scheme) && has_empty_path(rest)) drop_added_slash(*url);
  return url;
}

std::optional<Url> resolve_reference(const Url& base, std::string_view reference) {
  if (!base.has_authority()) return std::nullopt;
  CurlUrl handle(curl_url());
  if (!handle || !set_url(handle.get(), base.text)) return std::nullopt;
  if (!set_url(handle.get(), fold_encoded_dots(clean_input(reference)))) return std::nullopt;
  return finish(handle.get());
}

std::optional<Url> url_with(const Url& url, std::string_view path, std::optional<std::string_view> query,
                            std::optional<std::string_view> fragment) {
  if (!url.has_authority()) return std::nullopt;
  CurlUrl handle(curl_url());
  if (!handle || !set_url(handle.get(), url.text)) return std::nullopt;
  if (!set_part(handle.get(), CURLUPART_USER, std::nullopt) || !set_part(handle.get(), CURLUPART_PASSWORD, std::nullopt) ||
      !set_part(handle.get(), CURLUPART_PATH, path) || !set_part(handle.get(), CURLUPART_QUERY, query) ||
      !set_part(handle.get(), CURLUPART_FRAGMENT, fragment))
    return std::nullopt;
  return finish(handle.get());
}

}  // namespace velmo

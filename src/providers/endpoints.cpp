// Provider addresses, key headers, local hosts and transport error texts.
#include "providers/endpoints.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "site/site.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <arpa/inet.h>

namespace velmo {

namespace {

// Strips each slash at the end, so "/v1//" becomes "/v1" and "/" becomes empty. The result is a
// view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// A URL made by the parser always takes a plain path back; should it not, the address stays.
Url with_path(const Url& address, std::string_view path, std::optional<std::string_view> fragment) {
  return url_with(address, path, address.query, fragment).value_or(address);
}

bool is_local_ipv4(const std::array<std::uint8_t, 4>& a) {
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 20 & 0xF0 is
  // 16, while 32 & 0xF0 is 32 and fails.
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool is_local_ipv6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Besides loopback this takes fc00::/7 and fe80::/10. A first byte of 0xFD masks to 0xFC and
  // passes; 0xFE needs a second byte from 0x80 to 0xBF.
  return a == loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// The comparison is case-sensitive, so callers lower the name first. The dot in the suffix keeps
// "notlocalhost" out.
bool is_loopback_name(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

// For a host written as an IP address: whether it is on this machine or the local network; none
// for a name.
std::optional<bool> is_local_address(const std::string& host) {
  // Calling front() needs a non-empty host, which both callers check beforehand. A bracketed host
  // that does not parse gives false, not none, so it never reaches the name rules.
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    std::array<std::uint8_t, 16> bytes{};
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1 && is_local_ipv6(bytes);
  }
  std::array<std::uint8_t, 4> bytes{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return is_local_ipv4(bytes);
  return std::nullopt;
}

}  // namespace

Result<Url> validate_api_base(ProviderFormat, std::string_view text) {
  auto parsed = parse_url(trim_unicode(text));
  if (!parsed) return fail("адрес API не похож на ссылку — нужен вид https://api.example.com/v1");
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return fail("адрес API должен начинаться с https:// или http://");
  if (!parsed->host || parsed->host->empty()) return fail("в адресе API нет имени сервера");
  // An empty user without a password passes, but a password that is present is refused even when
  // empty.
  if ((parsed->user && !parsed->user->empty()) || parsed->password)
    return fail("в адресе API не должно быть логина и пароля — ключ вводится отдельно");
  std::string_view path = without_trailing_slashes(parsed->path);
  return with_path(*parsed, path.empty() ? "/" : path, std::nullopt);
}

Url join_url_path(const Url& address, std::string_view segment) {
  // Trimming first avoids a double slash: both "/v1" and "/v1/" give "/v1/chat/completions", and
  // "/" gives "/chat/completions".
  std::string path = fmt::format("{}/{}", without_trailing_slashes(address.path), segment);
  return with_path(address, path, address.fragment);
}

Url anthropic_messages_url(const Url& address, std::string_view segment) {
  // A base already ending in "/v1" does not get a second one, so bases with and without it both
  // lead to "/v1/messages".
  if (without_trailing_slashes(address.path).ends_with("/v1")) return join_url_path(address, segment);
  return join_url_path(address, fmt::format("v1/{}", segment));
}

Url endpoint_url(const Url& address, ProviderFormat format, bool complete) {
  // A complete address is used exactly as given, trailing slashes included.
  if (complete) return address;
  if (format == ProviderFormat::anthropic) return anthropic_messages_url(address, "messages");
  return join_url_path(address, "chat/completions");
}

// Over http only to an address of this machine or the local network that the user wrote as such:
// any device on the network may answer for a name under ".local".
bool key_may_go_to(const Url& address) {
  if (address.scheme == "https") return true;
  if (address.scheme != "http" || !address.host || address.host->empty()) return false;
  const std::string& host = *address.host;
  // The verdict on an IP address is final, even when it is false; the name is tested only when the
  // host is not an address.
  return is_local_address(host).value_or(is_loopback_name(ascii_lower(host)));
}

Result<std::vector<http::Header>> provider_headers(const Url& address, ProviderFormat format,
                                                   const std::optional<std::string>& key) {
  std::string_view trimmed = key ? trim_unicode(*key) : std::string_view();
  const bool has_key = !trimmed.empty();
  if (has_key) {
    // The key is checked after trimming, so spaces around a pasted key do no harm. With no key
    // both checks are skipped, and plain http to a public host is allowed.
    TRY(check_api_key(trimmed));
    if (!key_may_go_to(address)) return fail(std::string(insecure_key_message));
  }
  const std::string bearer = fmt::format("Bearer {}", trimmed);
  std::vector<http::Header> headers;
  if (format == ProviderFormat::openai) {
    if (has_key) headers.push_back(TRY(api_key_header_value("Authorization", bearer)));
    return headers;
  }
  headers.push_back(http::Header{.name = "anthropic-version", .value = "2023-06-01"});
  if (!has_key) return headers;
  headers.push_back(TRY(api_key_header_value("x-api-key", trimmed)));
  // A host other than anthropic_api_host gets the key twice, as x-api-key and as a bearer token.
  if (address.host != anthropic_api_host) headers.push_back(TRY(api_key_header_value("Authorization", bearer)));
  return headers;
}

bool same_key_address(std::string_view saved, std::string_view given) {
  auto from = parse_url(trim_unicode(saved));
  auto to = parse_url(trim_unicode(given));
  if (!from || !to || !from->has_authority() || !to->has_authority()) return false;
  // Only origins are compared, so a changed path or query still counts as the same address. Text
  // that does not parse gives false.
  return url_origin(*from) == url_origin(*to);
}

bool is_local_host(const Url& address) {
  if (!address.host || address.host->empty()) return false;
  const std::string& host = *address.host;
  // Wider than key_may_go_to: names under ".local" count here, and the scheme plays no part. In
  // this file the answer only chooses an error hint.
  if (auto local = is_local_address(host)) return *local;
  const std::string name = ascii_lower(host);
  return is_loopback_name(name) || name.ends_with(".local");
}

std::string describe_request_error(const Url& address, const http::Error& error) {
  std::string host = address.host.value_or("");
  if (!address.port.empty()) host += ":" + address.port;
  // A connection not made within the connect limit is told as a time-out too.
  if (error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::ConnectTimeout)
    return fmt::format("{} не ответил вовремя", host);
  if (error.kind == http::ErrorKind::Connect) {
    std::string_view hint = is_local_host(address) ? " — проверьте, что программа с моделями запущена" : "";
    return fmt::format("нет связи с {} ({}){}", host, root_cause_text(error), hint);
  }
  return fmt::format("ошибка связи с {}: {}", host, root_cause_text(error));
}

Status check_api_key(std::string_view key) {
  auto printable = [](char c) {
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
  };
  // The empty test is needed because all_of is true for an empty range. The cast to unsigned keeps
  // bytes above 0x7F from turning negative where char is signed.
  if (key.empty() || key.size() > 4096 || !std::ranges::all_of(key, printable))
    return fail("ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк");
  return {};
}

Result<http::Header> api_key_header_value(std::string_view name, std::string_view text) {
  auto forbidden = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // Looser than check_api_key because the text may be "Bearer " plus the key, which holds a
    // space. Line breaks are refused, as they would end the header early.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  };
  if (std::ranges::any_of(text, forbidden)) return fail("ключ API содержит недопустимые символы");
  return http::Header{.name = std::string(name), .value = std::string(text), .secret = true};
}

std::string root_cause_text(const http::Error& error) { return error.cause.empty() ? error.message : error.cause; }

}  // namespace velmo

// How a provider is reached: the base addresses a user may enter, the endpoint addresses of the
// two wire formats, the headers that carry the API key, which hosts count as local (reached
// without a proxy), and how a failed connection is told to the user.
#pragma once

#include "common/result.hpp"
#include "http/error.hpp"
#include "http/request.hpp"
#include "providers/provider.hpp"
#include "site/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The host of the Anthropic API itself, which takes the key in "x-api-key" alone.
inline constexpr std::string_view anthropic_api_host = "api.anthropic.com";

// The base address the user typed, trimmed, parsed and checked: http or https, a host, no user
// name or password. The fragment is dropped and every trailing "/" taken off the path (the root
// path stays "/"); a query stays. Fails with the first check's message.
[[nodiscard]] Result<Url> validate_api_base(ProviderFormat format, std::string_view text);

// The address's path without its trailing "/", then "/" and `segment`; query and fragment stay.
Url join_url_path(const Url& address, std::string_view segment);

// join_url_path of `segment` when the path (without trailing "/") ends in "/v1", else of "v1/"
// and `segment`.
Url anthropic_messages_url(const Url& address, std::string_view segment);

// The chat endpoint: a complete address as it is, else ".../messages" (Anthropic) or
// ".../chat/completions" (OpenAI-compatible).
Url endpoint_url(const Url& address, ProviderFormat format, bool complete);

// The key headers of a request to `address`: "Authorization: Bearer" (OpenAI-compatible);
// "anthropic-version" always, then "x-api-key" and, except for the Anthropic API's own host,
// "Authorization: Bearer" (Anthropic). No key header without a key (an absent or blank one). Key
// headers are secret. Fails with check_api_key's message, with api_key_header_value's, or with
// insecure_key_message for a key that would cross the network in clear text.
[[nodiscard]] Result<std::vector<http::Header>> provider_headers(const Url& address, ProviderFormat format,
                                                                 const std::optional<std::string>& key);

// Whether a key may be sent to `address`: over https; over http to localhost, a name under
// .localhost, or a local IP address (as is_local_host counts them), never to another name.
bool key_may_go_to(const Url& address);
inline constexpr std::string_view insecure_key_message =
    "ключ API передаётся только по https:// — по http:// лишь на этот компьютер или в локальную сеть";

// Whether a key saved with the address `saved` may go to `given`: the same scheme, host and port
// (the path may differ). False when either is not an address with a host.
bool same_key_address(std::string_view saved, std::string_view given);
inline constexpr std::string_view key_for_new_address_message = "Ключ нужно ввести заново для нового адреса";

// localhost and names under .localhost and .local; IPv4 10/8, 127/8, 172.16/12, 192.168/16 and
// 169.254/16; IPv6 ::1, fc00::/7 and fe80::/10. Nothing else (0.0.0.0, IPv4 inside IPv6, no host).
bool is_local_host(const Url& address);

// "{host} не ответил вовремя", "нет связи с {host} ({cause})" (with a hint to start the local
// model server for a local host) or "ошибка связи с {host}: {cause}", the host with its port.
std::string describe_request_error(const Url& address, const http::Error& error);

// Accepts 1 to 4096 bytes, each printable ASCII without the blank; else
// "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк".
[[nodiscard]] Status check_api_key(std::string_view key);

// A secret header `name` with `text` as its value; fails with
// "ключ API содержит недопустимые символы" for a control character other than the tab.
[[nodiscard]] Result<http::Header> api_key_header_value(std::string_view name, std::string_view text);

// The innermost cause of a transport failure.
std::string root_cause_text(const http::Error& error);

}  // namespace velmo

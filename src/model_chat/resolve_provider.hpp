// Which provider a model request goes to: a provider the user added, by its id, or "velmo", the
// service's own models reached with the user's session.
#pragma once

#include "common/result.hpp"
#include "http/request.hpp"
#include "providers/provider.hpp"
#include "site/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

class Api;
struct Providers;
struct Session;

// The provider id of the service's own models.
inline constexpr std::string_view velmo_provider_id = "velmo";

// Where and how one request goes; the caller's own copy.
struct ResolvedProvider {
  // A provider's base address as validate_api_base gives it, or the service's messages endpoint.
  Url address;
  ProviderFormat format = ProviderFormat::openai;
  // The address is the endpoint itself (the service) rather than a base for endpoint_url.
  bool complete = false;
  std::optional<std::string> key;  // the provider's stored key; none for the service
  // Sent with every request besides the key headers: the service's Cookie and Origin.
  std::vector<http::Header> headers;
  // The session token that the service's Cookie carries, so that a 401 signs out only the login
  // the request was sent with; none for a provider.
  std::optional<std::string> login_token;
};

// "velmo" (exactly) resolves to the service's messages endpoint with the session; every other id
// to the stored provider with its key. Blocks on the store and the credentials. Fails with
// "Войдите в аккаунт Вельмо — «Войти» внизу слева", "неверный адрес сайта", "повреждена сессия
// входа — войдите снова", find_provider's message, "провайдер «{name}» выключен — включите его в
// настройках", or the message of the stored format or address.
[[nodiscard]] Result<ResolvedProvider> resolve_provider(Session& session, const Api& api, Providers& providers,
                                                        std::string_view id);

// The same with the application's registered state.
[[nodiscard]] Result<ResolvedProvider> resolve_provider(const desktop::AppHandle& app, std::string_view id);

}  // namespace velmo

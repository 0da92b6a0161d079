// Resolving a provider id for a request.
#include "model_chat/resolve_provider.hpp"

#include "api/api.hpp"
#include "api/api_request.hpp"
#include "desktop/app_handle.hpp"
#include "providers/endpoints.hpp"
#include "providers/providers.hpp"
#include "session/session.hpp"
#include "site/site.hpp"

#include <fmt/format.h>

namespace velmo {

namespace {

// The login travels as a cookie header instead of an API key, so `key` stays empty and the sinks
// have nothing to mask.
Result<ResolvedProvider> resolve_service(Session& session, const Api& api) {
  auto token = session_token(session);
  if (!token) return fail("Войдите в аккаунт Вельмо — «Войти» внизу слева");
  auto address = api_url(api.site_url(), "/api/app/messages");
  if (!address) return fail("неверный адрес сайта");
  std::string cookie = fmt::format("{}={}", session_cookie_name, *token);
  // The token becomes part of a header, so one with characters that a header value cannot hold
  // fails here, before any request is built.
  if (!http::is_header_value(cookie)) return fail("повреждена сессия входа — войдите снова");
  // The address already names the messages endpoint, hence `complete`; resolve_stored passes on a
  // base address instead. `login_token` keeps a copy of the token so that after_llm_request can
  // tell whether the stored login is still the one used.
  ResolvedProvider resolved{.address = std::move(*address),
                            .format = ProviderFormat::anthropic,
                            .complete = true,
                            .key = std::nullopt,
                            .headers = {},
                            .login_token = *token};
  // Marked secret because the value contains the login token.
  resolved.headers.push_back(http::Header{.name = "Cookie", .value = std::move(cookie), .secret = true});
  resolved.headers.push_back(http::Header{.name = "Origin", .value = url_origin(api.site_url())});
  return resolved;
}

Result<ResolvedProvider> resolve_stored(Providers& providers, std::string_view id) {
  FoundProvider found = TRY(find_provider(providers, id));
  // Checked before format and address, so a provider that is switched off reports just that, even
  // when its other settings are invalid too.
  if (!found.provider.enabled)
    return fail(fmt::format("провайдер «{}» выключен — включите его в настройках", found.provider.name));
  const ProviderFormat format = TRY(provider_format(found.provider.format));
  Url address = TRY(validate_api_base(format, found.provider.base_url));
  return ResolvedProvider{
      .address = std::move(address), .format = format, .complete = false, .key = std::move(found.key), .headers = {},
      .login_token = std::nullopt};
}

}  // namespace

Result<ResolvedProvider> resolve_provider(Session& session, const Api& api, Providers& providers, std::string_view id) {
  // Compared first, so a stored provider with this id would not be reached. The match is
  // case-sensitive: "Velmo" is looked up among the stored ones.
  if (id == velmo_provider_id) return resolve_service(session, api);
  return resolve_stored(providers, id);
}

Result<ResolvedProvider> resolve_provider(const desktop::AppHandle& app, std::string_view id) {
  return resolve_provider(app.state<Session>(), app.state<Api>(), app.state<Providers>(), id);
}

}  // namespace velmo

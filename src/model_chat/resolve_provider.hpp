// Which provider a model request goes to: a provider the user added, by its id, or "velmo", the
// service's own models reached with the user's session.
#pragma once

#include "common/result.hpp"
#include "llm/resolved_provider.hpp"

#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

class Api;
struct Providers;
struct Session;

// The provider id of the service's own models.
inline constexpr std::string_view velmo_provider_id = "velmo";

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

// The session's commands, which ask the service about the login: they live with its requests.
#include "api/session_commands.hpp"

#include "api/api_request.hpp"
#include "desktop/app_handle.hpp"

namespace velmo {

// Reports the login state and signs out, both through the session's stored token. auth_status asks
// the site about that token and falls back to what is stored; auth_logout drops the local login
// after telling the site.
AuthStatus auth_status(const desktop::AppHandle& app) {
  auto& session = app.state<Session>();
  auto token = session_token(session);
  if (!token) return AuthStatus{};
  auto reply = api_request_as(app, *token, "GET", "/api/auth/me", std::nullopt);
  // A failed connection says nothing about the token, so the stored login is kept and reported as
  // offline.
  if (!reply) return auth_status_of(session, true);
  if (reply->status != 200) return auth_status_of(session, false);
  if (reply->data.is_object()) {
    auto user = reply->data.find("user");
    if (user != reply->data.end() && !user->is_null()) store_user_if_current(session, *token, *user);
  }
  return auth_status_of(session, false);
}

void auth_logout(const desktop::AppHandle& app) {
  (void)api_request(app, "POST", "/api/auth/logout", std::nullopt);
  // Runs whatever the request returned, so logging out works without a network. It must come
  // second, because the request needs the stored token.
  clear_login(app.state<Session>(), app);
}

CommandList session_commands() {
  return {
      async_command("auth_status", [](const CommandCall& call) { return auth_status(call.app()); }),
      async_command("auth_logout", [](const CommandCall& call) {
        auth_logout(call.app());
        return nullptr;
      }),
  };
}

}  // namespace velmo

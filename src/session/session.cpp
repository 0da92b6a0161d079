// The session: the login in memory, in the credentials record and as the interface hears of it.
#include "session/session.hpp"

#include "commands/events.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmo {

std::shared_ptr<Session> session_from_stored_login(std::shared_ptr<Credentials> credentials) {
  // Read before the pointer is moved into the session, which leaves `credentials` null.
  auto login = credentials_login(*credentials);
  auto session = std::make_shared<Session>(std::move(credentials));
  // A 19-byte token fails this test, and the session starts with neither token nor user.
  if (login && login->token.size() >= minimum_token_bytes) {
    *session->token.lock() = login->token;
    *session->user.lock() = login->user;
  }
  return session;
}

// nlohmann::json finds this by argument-dependent lookup, which lets emit_auth_changed build its
// payload straight from the status.
void to_json(nlohmann::json& out, const AuthStatus& status) {
  out = nlohmann::json{{"signedIn", status.signed_in}, {"user", status.user}, {"offline", status.offline}};
}

std::optional<std::string> session_token(Session& session) { return *session.token.lock(); }

std::optional<nlohmann::json> session_user(Session& session) { return *session.user.lock(); }

AuthStatus auth_status_of(Session& session, bool offline) {
  AuthStatus status;
  status.signed_in = session_token(session).has_value();
  if (status.signed_in) {
    if (auto user = session_user(session)) status.user = std::move(*user);
  }
  status.offline = offline;
  return status;
}

void persist_login(Session& session) {
  // Locked before the token and user are read: otherwise a slower caller could write an older
  // login over a newer one.
  std::lock_guard in_order(session.persisting);
  std::optional<VelmoLogin> login;
  if (auto token = session_token(session)) login = VelmoLogin{std::move(*token), session_user(session)};
  auto stored = credentials_set_login(*session.credentials, std::move(login));
  if (!stored) std::fputs(fmt::format("сессия: {}\n", stored.error()).c_str(), stderr);
}

Status emit_auth_changed(const desktop::AppHandle& app, const AuthStatus& status) {
  return emit_event(app, "auth:changed", nlohmann::json(status));
}

void set_login(Session& session, const desktop::AppHandle& app, std::string token, std::optional<nlohmann::json> user) {
  *session.token.lock() = std::move(token);
  *session.user.lock() = std::move(user);
  // The guards above ended with their statements, so persist_login can lock both parts again.
  persist_login(session);
  (void)emit_auth_changed(app, auth_status_of(session, false));
}

namespace {

// The token is gone: the user goes too, the record follows, and the windows hear of it when a
// login was stored.
void finish_sign_out(Session& session, const desktop::AppHandle& app, bool had_token) {
  session.user.lock()->reset();
  // Runs even when no token was held, so a stored login that was too short to be used is replaced
  // as well.
  persist_login(session);
  if (had_token) (void)emit_auth_changed(app, auth_status_of(session, false));
}

}  // namespace

void clear_login(Session& session, const desktop::AppHandle& app) {
  bool had_token = false;
  {
    auto token = session.token.lock();
    // Read under the same lock as the reset, so of two simultaneous sign-outs only one finds the
    // token and announces it.
    had_token = token->has_value();
    token->reset();
  }
  finish_sign_out(session, app, had_token);
}

bool clear_login_if_current(Session& session, const desktop::AppHandle& app, const std::string& sent) {
  {
    auto token = session.token.lock();
    // Compared and reset under one lock, so a new login cannot slip in between and be cleared. An
    // empty token equals no string, so a signed-out session returns false here.
    if (*token != sent) return false;
    token->reset();
  }
  // Called outside the block because it locks the token again.
  finish_sign_out(session, app, true);
  return true;
}

void store_user_if_current(Session& session, const std::string& sent, nlohmann::json user) {
  // A session without a token matches no `sent`, so a late answer after a sign-out stores nothing.
  if (session_token(session) != sent) return;
  *session.user.lock() = std::move(user);
  persist_login(session);
}

}  // namespace velmo

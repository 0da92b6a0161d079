// The service session: the signed-in user's token and profile, and the running sign-in.
#pragma once

#include "common/result.hpp"
#include "credentials/credentials.hpp"
#include "guarded/guarded.hpp"
#include "runtime/shared_cell.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace desktop {
class AppHandle;
}

namespace velmo {

// How a sign-in ended: the user the service described (null when it sent none), or the text of
// its failure ("cancelled" when it was called off).
using SignInOutcome = Result<nlohmann::json>;

// The handles of the browser sign-in that is running, shared by every command that waits on it.
struct SignInAttempt {
  // Calls the sign-in off; a stop requested before the sign-in waits is seen when it does.
  std::stop_source cancel;
  // The address of the service's sign-in page, once it is known.
  std::shared_ptr<Guarded<std::optional<std::string>>> url = std::make_shared<Guarded<std::optional<std::string>>>();
  // Holds the outcome once the sign-in ended; every waiter gets a copy.
  rt::SharedCellReader<SignInOutcome> outcome;
};

// The shared state object. Each part has its own mutex; no two are ever held together.
struct Session {
  explicit Session(std::shared_ptr<Credentials> store) : credentials(std::move(store)) {}

  const std::shared_ptr<Credentials> credentials;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<nlohmann::json>> user;
  // The sign-in that is running now, if any.
  Guarded<std::optional<SignInAttempt>> sign_in;
  // Taken by persist_login alone, so that logins reach the credentials record in the order
  // they changed.
  std::mutex persisting;
};

// A login token shorter than this is not taken as a session.
inline constexpr std::size_t minimum_token_bytes = 20;

// The session of the stored login: signed in with its token and profile when the credentials
// hold a login whose token has at least minimum_token_bytes; signed out otherwise (the stored
// login is left as it is).
std::shared_ptr<Session> session_from_stored_login(std::shared_ptr<Credentials> credentials);

// The sign-in state as the interface sees it.
struct AuthStatus {
  bool signed_in = false;
  nlohmann::json user = nullptr;  // null unless signed in with a stored user
  bool offline = false;           // the service could not be reached just now
};

// {"signedIn", "user", "offline"}.
void to_json(nlohmann::json& out, const AuthStatus& status);

std::optional<std::string> session_token(Session& session);
std::optional<nlohmann::json> session_user(Session& session);

AuthStatus auth_status_of(Session& session, bool offline);

// Stores a new login, keeps it in the credentials record and tells every window (auth:changed).
void set_login(Session& session, const desktop::AppHandle& app, std::string token, std::optional<nlohmann::json> user);

// Signs out, keeps that in the credentials record, and tells every window when a login was
// stored.
void clear_login(Session& session, const desktop::AppHandle& app);

// Signs out only when `sent` is still the stored token: a request that was answered 401 for an
// older login leaves a newer one alone. True when it signed out.
bool clear_login_if_current(Session& session, const desktop::AppHandle& app, const std::string& sent);

// Replaces the stored user while `sent` is still the stored token, and keeps it.
void store_user_if_current(Session& session, const std::string& sent, nlohmann::json user);

// Writes the current login into the credentials record; a failure is one line on standard error
// ("сессия: {}").
void persist_login(Session& session);

// auth:changed to every window; its outcome is for the caller to ignore.
Status emit_auth_changed(const desktop::AppHandle& app, const AuthStatus& status);

}  // namespace velmo

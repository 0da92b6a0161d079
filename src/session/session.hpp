// The service session: the signed-in user's token and profile, and the running sign-in.
#pragma once

#include "credentials/credentials.hpp"
#include "guarded/guarded.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace velmo {

// The shared state object. Each part has its own mutex; no two are ever held together.
struct Session {
  explicit Session(std::shared_ptr<Credentials> store) : credentials(std::move(store)) {}

  const std::shared_ptr<Credentials> credentials;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<nlohmann::json>> user;
  // Stops the sign-in that is running now, if any.
  Guarded<std::optional<std::stop_source>> sign_in;
};

// A login token shorter than this is not taken as a session.
inline constexpr std::size_t minimum_token_bytes = 20;

// The session of the stored login: signed in with its token and profile when the credentials
// hold a login whose token has at least minimum_token_bytes; signed out otherwise (the stored
// login is left as it is).
std::shared_ptr<Session> session_from_stored_login(std::shared_ptr<Credentials> credentials);

}  // namespace velmo

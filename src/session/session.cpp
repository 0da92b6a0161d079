// The session at start.
#include "session/session.hpp"

namespace velmo {

std::shared_ptr<Session> session_from_stored_login(std::shared_ptr<Credentials> credentials) {
  auto login = credentials_login(*credentials);
  auto session = std::make_shared<Session>(std::move(credentials));
  if (login && login->token.size() >= minimum_token_bytes) {
    *session->token.lock() = login->token;
    *session->user.lock() = login->user;
  }
  return session;
}

}  // namespace velmo

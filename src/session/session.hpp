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
  std::shared_ptr<Credentials> credentials;
  Guarded<std::optional<std::string>> token;
  Guarded<std::optional<nlohmann::json>> user;
  // Stops the sign-in that is running now, if any.
  Guarded<std::optional<std::stop_source>> sign_in;
};

}  // namespace velmo

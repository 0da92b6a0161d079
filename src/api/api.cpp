// The service access state.
#include "api/api.hpp"

namespace velmo {

// A client that cannot be created ends this before any state exists; otherwise Api takes over both
// values.
Result<std::shared_ptr<Api>> make_api(SiteAddress site, std::string_view app_version) {
  http::Client client = TRY(http::Client::create(http::default_client_settings(app_version)));
  return std::make_shared<Api>(std::move(site), std::move(client));
}

}  // namespace velmo

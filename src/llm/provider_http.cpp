// The providers' two HTTP clients.
#include "llm/provider_http.hpp"

#include "providers/endpoints.hpp"

namespace velmo {

// TRY returns at the first failure, so a caller gets both clients or neither.
Result<std::shared_ptr<ProviderHttp>> make_provider_http(std::string_view app_version) {
  http::Client client = TRY(http::Client::create(http::default_client_settings(app_version)));
  http::ClientSettings direct = http::default_client_settings(app_version);
  // Must be set before `create` takes the settings by move.
  direct.proxy = http::ProxyMode::None;
  http::Client direct_client = TRY(http::Client::create(std::move(direct)));
  return std::make_shared<ProviderHttp>(ProviderHttp{std::move(client), std::move(direct_client)});
}

// The result refers into `http`, so it must not outlive that object.
const http::Client& provider_client(const ProviderHttp& http, const Url& address) {
  return is_local_host(address) ? http.direct : http.client;
}

}  // namespace velmo

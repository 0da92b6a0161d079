// The HTTP clients of the model providers' requests.
#pragma once

#include "common/result.hpp"
#include "http/client.hpp"
#include "site/url.hpp"

#include <memory>
#include <string_view>

namespace velmo {

// The shared state object.
struct ProviderHttp {
  // With the desktop's and the environment's proxies.
  http::Client client;
  // Without any proxy, for providers on this machine or the local network.
  http::Client direct;
};

// The client for a request to `address`: `direct` for a local host (is_local_host), else `client`.
const http::Client& provider_client(const ProviderHttp& http, const Url& address);

// Both clients with the program's settings; fails with the HTTP layer's text.
[[nodiscard]] Result<std::shared_ptr<ProviderHttp>> make_provider_http(std::string_view app_version);

}  // namespace velmo

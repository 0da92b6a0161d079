// The HTTP clients of the model providers' requests.
#pragma once

#include "common/result.hpp"
#include "http/client.hpp"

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

// Both clients with the program's settings; fails with the HTTP layer's text.
[[nodiscard]] Result<std::shared_ptr<ProviderHttp>> make_provider_http(std::string_view app_version);

}  // namespace velmo

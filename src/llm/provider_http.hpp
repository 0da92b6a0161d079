// The HTTP clients of the model providers' requests.
#pragma once

#include "http/client.hpp"

namespace velmo {

// The shared state object.
struct ProviderHttp {
  // With the desktop's and the environment's proxies.
  http::Client client;
  // Without any proxy, for providers on this machine or the local network.
  http::Client direct;
};

}  // namespace velmo

// Where and how one model request goes, as its caller resolved it: the address, the wire format,
// the key and the extra headers. The model client takes it as a value.
#pragma once

#include "http/request.hpp"
#include "providers/provider.hpp"
#include "site/url.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmo {

// The caller's own copy.
struct ResolvedProvider {
  // A provider's base address as validate_api_base gives it, or the service's messages endpoint.
  Url address;
  ProviderFormat format = ProviderFormat::openai;
  // The address is the endpoint itself (the service) rather than a base for endpoint_url.
  bool complete = false;
  std::optional<std::string> key;  // the provider's stored key; none for the service
  // Sent with every request besides the key headers: the service's Cookie and Origin.
  std::vector<http::Header> headers;
  // The session token that the service's Cookie carries, so that a 401 signs out only the login
  // the request was sent with; none for a provider.
  std::optional<std::string> login_token;
};

}  // namespace velmo

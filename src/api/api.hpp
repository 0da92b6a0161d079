// Access to the service: its site address, the one HTTP client of every service request, and
// the service's event streams that are open now.
#pragma once

#include "config/site_address.hpp"
#include "guarded/guarded.hpp"
#include "http/client.hpp"

#include <map>
#include <memory>
#include <string>

namespace velmo {

// One open event stream of the service; defined with the event-stream relay.
struct ApiEventStream;

// The shared state object, registered at start with an empty stream map.
struct Api {
  SiteAddress site;
  http::Client client;
  // By message id.
  Guarded<std::map<std::string, std::shared_ptr<ApiEventStream>>> streams;
};

}  // namespace velmo

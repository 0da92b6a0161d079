// Access to the service: its site address, the one HTTP client of every service request, and
// the service's event streams that are open now.
#pragma once

#include "common/result.hpp"
#include "config/site_address.hpp"
#include "guarded/run_registry.hpp"
#include "http/client.hpp"
#include "site/url.hpp"

#include <memory>
#include <string_view>

namespace velmo {

// The shared state object, registered at start with no stream open.
class Api {
 public:
  Api(SiteAddress site, http::Client client)
      : m_site(std::move(site)), m_site_url(parse_url(m_site.url).value_or(Url{})), m_client(std::move(client)) {}

  const SiteAddress& site() const { return m_site; }
  // The same address as the site rules read it (src/site); the service's base address.
  const Url& site_url() const { return m_site_url; }
  const http::Client& client() const { return m_client; }
  // The open event streams by message id: at most one per message; a newer one stops the older.
  RunRegistry& streams() { return m_streams; }

 private:
  SiteAddress m_site;
  Url m_site_url;
  http::Client m_client;
  RunRegistry m_streams;
};

// The state with the service's client (the program's client settings); fails with the HTTP
// layer's text.
[[nodiscard]] Result<std::shared_ptr<Api>> make_api(SiteAddress site, std::string_view app_version);

}  // namespace velmo

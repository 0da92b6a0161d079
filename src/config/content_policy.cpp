// The interface's content policy: pages reach no network host themselves; only images, media
// and frames may come from the service's site and from servers on this machine.
#include "config/content_policy.hpp"

#include "config/site_address.hpp"

namespace velmo {

ContentPolicy make_content_policy(const SiteAddress& site) {
  const std::string origin = site.origin();
  return ContentPolicy{{
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"frame-src", origin + " http://127.0.0.1:*"},
      {"img-src", "'self' data: blob: " + origin + " " + site.www_origin() +
                      " http://127.0.0.1:* http://localhost:* asset: http://asset.localhost"},
      {"media-src", "'self' data: blob: " + origin + " http://127.0.0.1:* asset: http://asset.localhost"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  }};
}

std::string ContentPolicy::text(std::span<const std::string> script_hashes) const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
    if (name != "script-src") continue;
    for (const std::string& hash : script_hashes) out += " " + hash;
  }
  return out;
}

}  // namespace velmo

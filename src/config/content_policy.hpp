// The content policy sent with every page of the embedded interface.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace velmo {

struct SiteAddress;

struct ContentPolicy {
  // Directive name → its sources, separated by single blanks. The order carries no meaning.
  std::map<std::string, std::string> directives;

  // The policy in the standard syntax ("name sources; name sources"), with the script hashes
  // appended to script-src. Nothing is added to any other directive: style-src keeps its
  // 'unsafe-inline' in force only while it holds no hash and no nonce.
  std::string text(std::span<const std::string> script_hashes = {}) const;
};

// The ten directives, with the site's origins taken from the service's site address.
ContentPolicy make_content_policy(const SiteAddress& site);

}  // namespace velmo

// The settings fixed when the program is built (CMake cache variables VELMO_SITE_URL,
// VELMO_BUNDLE_IDENTIFIER, VELMO_UPDATER_PUBKEY and the option VELMO_DEV_BUILD).
#pragma once

#include <string_view>

namespace velmo {

struct BuildSettings {
  // The service's site address as built in; `site_url_setting` lets the environment override it.
  std::string_view site_url;
  std::string_view bundle_identifier;
  // Base64 of the two-line minisign public key that update signatures are checked against.
  std::string_view updater_public_key;
  // A development build loads its pages from the development server, which then counts as local.
  bool development_build = false;
};

const BuildSettings& build_settings();

}  // namespace velmo

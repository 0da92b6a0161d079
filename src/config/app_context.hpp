// The application's compiled-in configuration, assembled once at start by `build_context` and
// only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.hpp"
#include "config/content_policy.hpp"
#include "config/embedded.hpp"
#include "config/interface_files.hpp"
#include "config/interface_permissions.hpp"
#include "config/semantic_version.hpp"

namespace velmo {

struct SiteAddress;

struct AppConfig {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;  // the bundle identifier
  ContentPolicy content_policy;
  std::string dev_server_url;
  std::string interface_folder;  // relative to config/
  std::vector<std::string> icon_files;
  // Add-on name → its settings ("deep-link", "updater").
  std::map<std::string, JsonValue> addon_settings;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 × 32 pixels, four bytes (RGBA) each.
struct WindowIcon {
  std::uint32_t width = window_icon_side;
  std::uint32_t height = window_icon_side;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  AppConfig config;
  InterfaceFiles interface_files;
  WindowIcon default_window_icon;
  PackageDetails package;
  InterfacePermissions permissions;

  // The policy sent with a page of the embedded interface: script-src gains the page's hashes.
  std::string content_policy_for(std::string_view page) const;
};

// Assembles the configuration around the embedded interface table. The site address has been
// parsed at start (its failure is start-up's to report), so this cannot fail.
AppContext build_context(const InterfaceFilesTable& files, const SiteAddress& site);

}  // namespace velmo

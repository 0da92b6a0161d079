// The application's identity, package details, add-on settings and the assembly of AppContext.
#include "config/app_context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "config/local_pages.hpp"
#include "config/site_address.hpp"

namespace velmo {

namespace {

// The one place for the version: app_config takes its text and package_details the value itself,
// so the two cannot differ.
const SemanticVersion app_version{.major = 0, .minor = 1, .patch = 39, .pre_release = {}, .build = {}};

// The JSON library reads a list made up of pairs that start with a string as an object, and other
// lists as arrays. The result is {"desktop": {"schemes": ["velmo"]}}; removing a pair of braces
// can change its shape.
nlohmann::json deep_link_settings() { return {{"desktop", {{"schemes", {"velmo"}}}}}; }

nlohmann::json updater_settings(const SiteAddress& site) {
  return {
      {"endpoints", {site.updater_endpoint()}},
      {"pubkey", std::string(build_settings().updater_public_key)},
      {"windows", {{"installMode", "passive"}}},
  };
}

// The content policy and the updater's endpoint both come from `site`, so one address governs what
// pages may load and where updates are looked for.
AppConfig app_config(const SiteAddress& site) {
  return AppConfig{
      .product_name = "Вельмо",
      .executable_name = "Velmo",
      .version = app_version.text(),
      .identifier = std::string(build_settings().bundle_identifier),
      .content_policy = make_content_policy(site),
      .dev_server_url = std::string(dev_server_url),
      .interface_folder = "../dist",
      .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                     "icons/icon.ico"},
      .addon_settings = {{"deep-link", deep_link_settings()}, {"updater", updater_settings(site)}},
  };
}

PackageDetails package_details() {
  return PackageDetails{
      .name = "Вельмо",
      .version = app_version,
      .authors = "",
      .description = "Вельмо — все нейросети в одном окне",
      .package_name = "velmo-desktop",
  };
}

}  // namespace

// Built anew at each call, because the script hashes belong to the page asked for; it joins the
// policy in `config` with the hashes from `interface_files`, so both must be filled in first.
std::string AppContext::content_policy_for(std::string_view page) const {
  return config.content_policy.text(interface_files.script_hashes(page));
}

// Puts the context together in one expression, so no half-filled AppContext is ever visible to a
// caller; `files` and `site` are its only inputs from the caller.
AppContext build_context(const InterfaceFilesTable& files, const SiteAddress& site) {
  return AppContext{
      .config = app_config(site),
      .interface_files = InterfaceFiles(files),
      .default_window_icon = WindowIcon{.rgba = embedded_window_icon()},
      .package = package_details(),
      .permissions = interface_permissions(),
  };
}

}  // namespace velmo

// The GTK desktop with the program's add-ons.
#include "startup/gtk/gtk_platform.hpp"

#include "addons/addons.hpp"
#include "common/user_folders.hpp"
#include "config/build_settings.hpp"
#include "platform/linux_updater.hpp"
#include "shell/links.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "site/site.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmo {

namespace {

// The pages' storage and cache in the program's own XDG folders; none without a home folder.
void choose_web_storage(desktop::gtk::GtkBackendOptions& options, const std::string& identifier) {
  // Both folders must be known before either option is set: with only one of them the options stay
  // as the caller gave them, so storage and cache are not split between two places.
  auto data = xdg_folder(XdgFolder::data);
  auto cache = xdg_folder(XdgFolder::cache);
  if (!data || !cache) return;
  options.web_data_dir = *data / identifier / "webkit";
  options.web_cache_dir = *cache / identifier / "webkit";
}

// The updater of this program: the manifest at the service, the compiled-in key, the executable
// as it is now. Without one (a key or an executable path that cannot be had) every check fails.
std::unique_ptr<desktop::Addon> make_updater_addon(const AppContext& context, const std::vector<std::string>& arguments) {
  // The inner function gives TRY something to return from, so a key that does not decode or an
  // executable path that cannot be had ends up as the error in `made`. The JSON lookups are
  // different: at() and get() throw, so the configuration must hold "updater" with at least one
  // endpoint and a "pubkey" string.
  auto made = [&]() -> Result<std::shared_ptr<platform::Updater>> {
    platform::LinuxUpdaterSettings settings;
    const nlohmann::json& updater = *context.config.addon_settings.at("updater");
    settings.endpoint = updater.at("endpoints").at(0).get<std::string>();
    settings.public_key = TRY(platform::decode_minisign_key_setting(updater.at("pubkey").get<std::string>()));
    settings.current = context.package.version;
    settings.platform = platform::updater_platform();
    settings.executable = TRY(platform::current_executable());
    settings.arguments = arguments;
    settings.client = http::default_client_settings(context.package.version.text());
    return platform::make_linux_updater(std::move(settings));
  }();
  // A failure here does not stop the start: the reason is printed and the null goes into the
  // add-on settings as the updater.
  if (!made) {
    std::fprintf(stderr, "обновления: %s\n", made.error().c_str());
    return nullptr;
  }
  return platform::updater_addon(std::move(*made));
}

}  // namespace

Result<DesktopPlatform> gtk_platform(const AppContext& context, std::span<const char* const> arguments,
                                     desktop::gtk::GtkBackendOptions options) {
  options.developer_extras = build_settings().development_build;
  choose_web_storage(options, context.config.identifier);
  // The options are moved away here, so every change to them has to come before this line.
  auto backend = TRY(desktop::gtk::GtkBackend::create(std::move(options)));

  auto settings = std::make_shared<AddonSettings>();
  settings->identifier = context.config.identifier;
  settings->product_name = context.config.product_name;
  // A null entry becomes an empty string, since a std::string cannot be built from null; the later
  // arguments keep their positions.
  for (const char* argument : arguments) settings->arguments.emplace_back(argument ? argument : "");
  settings->on_second_instance = [](const desktop::AppHandle& app, const std::vector<std::string>& args,
                                    const std::string& folder) { on_second_instance(app, args, folder); };
  settings->deep_link_schemes = {std::string(deep_link_scheme)};
  settings->window_state_excluded = {std::string(quick_window_label)};
  settings->autostart_arguments = {"--hidden"};
  settings->on_shortcut = quick_shortcut_handler;
  // Needs the argument list filled above, because the updater's settings take a copy of it.
  settings->updater = make_updater_addon(context, settings->arguments);

  DesktopPlatform platform;
  platform.backend = backend;
  // Hands the settings over as movable, so this is good for one builder: after the first call they
  // must be treated as moved from.
  platform.install_addons = [settings](desktop::Builder& builder) { return install_addons(builder, std::move(*settings)); };
  platform.setup.allow_asset_folder = [backend](const std::filesystem::path& folder) {
    return backend->asset_scope().allow_folder(folder);
  };
  return platform;
}

}  // namespace velmo

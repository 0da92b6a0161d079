// The GTK desktop with the program's add-ons.
#include "startup/gtk/gtk_platform.hpp"

#include "addons/addons.hpp"
#include "common/user_folders.hpp"
#include "config/build_settings.hpp"
#include "shell/links.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "site/site.hpp"

namespace velmo {

namespace {

// The pages' storage and cache in the program's own XDG folders; none without a home folder.
void choose_web_storage(desktop::gtk::GtkBackendOptions& options, const std::string& identifier) {
  auto data = xdg_folder(XdgFolder::data);
  auto cache = xdg_folder(XdgFolder::cache);
  if (!data || !cache) return;
  options.web_data_dir = *data / identifier / "webkit";
  options.web_cache_dir = *cache / identifier / "webkit";
}

}  // namespace

Result<DesktopPlatform> gtk_platform(const AppContext& context, std::span<const char* const> arguments,
                                     desktop::gtk::GtkBackendOptions options) {
  options.developer_extras = build_settings().development_build;
  choose_web_storage(options, context.config.identifier);
  auto backend = TRY(desktop::gtk::GtkBackend::create(std::move(options)));

  auto settings = std::make_shared<AddonSettings>();
  settings->identifier = context.config.identifier;
  settings->product_name = context.config.product_name;
  for (const char* argument : arguments) settings->arguments.emplace_back(argument ? argument : "");
  settings->on_second_instance = [](const desktop::AppHandle& app, const std::vector<std::string>& args,
                                    const std::string& folder) { on_second_instance(app, args, folder); };
  settings->deep_link_schemes = {std::string(deep_link_scheme)};
  settings->window_state_excluded = {std::string(quick_window_label)};
  settings->autostart_arguments = {"--hidden"};
  settings->on_shortcut = quick_shortcut_handler;

  DesktopPlatform platform;
  platform.backend = backend;
  platform.install_addons = [settings](desktop::Builder& builder) { return install_addons(builder, std::move(*settings)); };
  platform.setup.allow_asset_folder = [backend](const std::filesystem::path& folder) {
    return backend->asset_scope().allow_folder(folder);
  };
  return platform;
}

}  // namespace velmo

// The GTK desktop with its add-ons.
#include "startup/gtk/gtk_platform.hpp"

#include "config/build_settings.hpp"
#include "desktop/gtk/addons.hpp"
#include "shell/links.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "site/site.hpp"

namespace velmo {

Result<DesktopPlatform> gtk_platform(const AppContext& context, std::span<const char* const> arguments,
                                     desktop::gtk::GtkBackendOptions options) {
  options.developer_extras = build_settings().development_build;
  auto backend = TRY(desktop::gtk::GtkBackend::create(std::move(options)));

  auto settings = std::make_shared<desktop::gtk::AddonSettings>();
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
  platform.install_addons = [backend, settings](desktop::Builder& builder) {
    return desktop::gtk::install_addons(builder, backend, std::move(*settings));
  };
  platform.setup.allow_asset_folder = [backend](const std::filesystem::path& folder) {
    return backend->asset_scope().allow_folder(folder);
  };
  return platform;
}

}  // namespace velmo

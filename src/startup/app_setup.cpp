// The set-up step, in the order in which its steps run.
#include "startup/app_setup.hpp"

#include "agent/browser/browser.hpp"
#include "automations/automations.hpp"
#include "common/user_folders.hpp"
#include "config/build_settings.hpp"
#include "credentials/credentials.hpp"
#include "datadir/data_dir.hpp"
#include "datadir/migration.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "localchats/chat_housekeeping.hpp"
#include "localchats/local_chats.hpp"
#include "mcp/mcp_manager.hpp"
#include "memory/memory.hpp"
#include "menu/app_menu_bar.hpp"
#include "providers/providers.hpp"
#include "remote/ssh.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
#include "shell/activity.hpp"
#include "shell/links.hpp"
#include "shell/power.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "site/site.hpp"
#include "site/url.hpp"
#include "telegram/telegram.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmo {
namespace {

namespace fs = std::filesystem;

void report(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The interface shows attachments through the asset scheme. The scope holds the folder itself, so
// it is made now when the first attachment has not made it yet.
void allow_attachments(const SetupPlatform& platform, const fs::path& folder) {
  if (!platform.allow_asset_folder) return;
  std::error_code error;
  fs::create_directories(folder, error);
  auto allowed = platform.allow_asset_folder(folder);
  if (!allowed) report(fmt::format("папка вложений недоступна окну: {}\n", allowed.error()));
}

// The main window: made hidden; shown once when the interface is ready or by the fallback.
Result<desktop::Window> build_main_window(const desktop::AppHandle& app) {
  desktop::WindowOptions options;
  options.label = std::string(desktop::main_window_label);
  options.page = "index.html";
  options.title = "Вельмо";
  options.inner_size = {1280, 840};
  options.min_inner_size = desktop::LogicalSize{760, 520};
  options.centered = true;
  options.visible = false;
  options.transparent = true;
  options.title_bar = desktop::TitleBar::overlay;
  options.buttons_position = desktop::LogicalPosition{18, 25.5};
  return app.create_window(add_webview_handlers(std::move(options), app));
}

void apply_start_zoom(const desktop::AppHandle& app, const desktop::Window& window) {
  double zoom = settings_load(app.state<Settings>()).zoom;
  if (std::fabs(zoom - 1.0) > DBL_EPSILON) (void)window.set_zoom(zoom);
}

// Long-lived handlers and tasks hold the application weakly, so that an ended one can go.
void start_reveal_fallback(const desktop::AppHandle& app, std::chrono::milliseconds delay) {
  rt::spawn_long_detached("reveal-fallback", [weak = app.downgrade(), delay] {
    rt::sleep_for(delay, std::stop_token());
    if (auto alive = weak.upgrade()) reveal_main_window(*alive);
  });
}

void register_quick_shortcut(const desktop::AppHandle& app) {
  if (!shell_flags(app.state<Shell>()).shortcut) return;
  auto registered = app.services().global_shortcut->register_shortcut(quick_shortcut());
  if (registered) return;
  report(fmt::format("горячая клавиша {}: {}\n", quick_shortcut_label, registered.error()));
  refresh_menu_checks(app);
}

// The first launch URL that has a route waits for the interface as the pending route.
void take_launch_deep_links(const desktop::AppHandle& app) {
  auto urls = app.services().launch_urls->current();
  if (!urls) return;
  for (const std::string& text : *urls) {
    auto url = parse_url(text);
    if (!url) continue;
    auto route = deep_link_path(*url);
    if (!route) continue;
    *app.state<Shell>().pending_open.lock() = std::move(*route);
    return;
  }
}

}  // namespace

fs::path choose_data_dir(const std::optional<fs::path>& home) {
  if (auto dir = resolve_data_dir(velmo_home_value(), home)) return *dir;
  auto temp = temp_data_dir();
  if (!temp) fatal_failure("папка данных", temp.error());
  return *temp;
}

PreparedData prepare_data(const SetupPlatform& platform) {
  PreparedData data;
  std::optional<fs::path> home = home_folder();
  fs::path data_dir = choose_data_dir(home);
  if (auto prepared = prepare_data_dir(data_dir); !prepared) fatal_failure("папка данных", prepared.error());
  data.credentials = std::make_shared<Credentials>(data_dir, platform.secret_store(data_dir));
  data.home = VelmoHome{data_dir, home, velmo_home_value().has_value()};
  migrate_data_dir(data.home, older_layout(build_settings().bundle_identifier, home), *data.credentials,
                   make_legacy_chat_import);
  data.chats = init_local_chats(data_dir);
  data.session = session_from_stored_login(data.credentials);
  data.automations = make_automations(data.home);
  close_interrupted_runs(*data.automations, unix_now());
  return data;
}

void register_shared_state(const desktop::AppHandle& app, const SetupInputs& inputs, const SetupPlatform& platform,
                           PreparedData data) {
  const VelmoHome& velmo_home = data.home;
  const fs::path& data_dir = velmo_home.data_dir;
  app.manage<Settings>(data_dir);
  app.manage_shared(std::move(data.session));
  app.manage_shared(data.credentials);
  Prefs prefs = settings_load(app.state<Settings>());
  app.manage<Shell>(ShellFlags{prefs.shortcut, prefs.trayHintShown}, inputs.start_hidden, inputs.relaunched);
  app.manage_shared(make_providers(velmo_home, data.credentials));
  allow_attachments(platform, data.chats->attachments_dir);
  app.manage_shared(std::move(data.chats));
  app.manage_shared(make_memory(velmo_home));
  app.manage_shared(std::move(data.automations));
  app.manage_shared(make_browser(velmo_home));
  // The registered one: a Browser registered before the set-up (with its own timings) stays.
  (void)start_browser_idle_closer(app.shared_state<Browser>());
  Ssh ssh = build_ssh_state(data_dir);
  publish_remote_programs(ssh);
  app.manage<Ssh>(std::move(ssh));
  const std::string& version = app.config().version;
  app.manage_shared(make_mcp_manager(velmo_home, version, app.state_or_default<McpTimings>()));
  auto telegram = make_telegram(velmo_home, version);
  if (!telegram) fatal_failure("HTTP-клиент Telegram", telegram.error());
  app.manage_shared(std::move(*telegram));
  app.manage<Power>(platform.keep_awake());
  app.manage<VelmoHome>(std::move(data.home));
}

Status start_application(const desktop::AppHandle& app, const desktop::Window& main_window,
                         const SetupInputs& inputs, const SetupPlatform& platform) {
  // The interrupted automation runs were closed while the data was prepared.
  start_auto_archive_chats(app);
  desktop::Menus& menus = *app.services().menus;
  TRY(menus.set_app_menu(TRY(build_app_menu(app))));
  TRY(build_tray_icon(app));
  fit_window_to_monitor(app, main_window);
  apply_start_zoom(app, main_window);
  start_reveal_fallback(app, platform.reveal_fallback);
  register_quick_shortcut(app);

  app.listen(std::string(desktop::deep_link_event), [weak = app.downgrade()](const nlohmann::json& urls) {
    if (auto alive = weak.upgrade()) handle_deep_link_urls(*alive, urls);
  });
  take_launch_deep_links(app);

  app.manage<Pending>(platform.update_timings);
  show_relaunch_notification(app, inputs.relaunch_version);
  update_check_loop(app);
  return {};
}

Status app_setup(const desktop::AppHandle& app, const SetupInputs& inputs, const SetupPlatform& platform) {
  // The main window comes first, so that its web process starts while the rest of the set-up
  // runs; the work on files and on the secret store runs on a task while the window is made.
  // The page cannot reach a command before the set-up has ended: its messages are taken on this
  // thread, where the set-up runs.
  auto preparing = rt::spawn("setup-data", [&platform] { return prepare_data(platform); });
  auto main_window = build_main_window(app);
  auto prepared = std::move(preparing).join();
  // Nothing but a bug ends that task otherwise.
  if (!prepared.ok()) fatal_failure("папка данных", prepared.error_text());
  desktop::Window window = TRY(std::move(main_window));
  register_shared_state(app, inputs, platform, std::move(prepared).value());
  return start_application(app, window, inputs, platform);
}

}  // namespace velmo

// A small application on the desktop layer with the real GTK back end, the real dispatcher with
// settings_get, the interface's permission check and the Linux add-ons: what the GUI tests and
// the start-up benchmark run until the program's own start-up takes its place. It opens the
// embedded interface in the window "main" and writes what happens as JSON lines on standard
// output. The page is driven by a script that the back end adds to every page (e2e_page.js).
//
// Environment: VELMO_E2E_PORT (a port on 127.0.0.1 that the page tries to fetch from),
// VELMO_E2E_ASSETS (a folder admitted to the asset scheme; its "probe.html" opens in the window
// "quick"), VELMO_E2E_SHORTCUT (register Alt+Space), VELMO_E2E_NOTIFY (show one notification),
// VELMO_E2E_EXIT (the page ends the application once it has rendered), VELMO_E2E_DOWNLOADS (a
// folder for downloads; the page then follows a link to "/data.bin" on the port).
#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"
#include "config/site_address.hpp"
#include "desktop/app.hpp"
#include "desktop/gtk/addons.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/launch_urls.hpp"
#include "settings/settings.hpp"
#include "settings/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

std::mutex output_mutex;

// An asset address of a file in the folder of VELMO_E2E_ASSETS.
std::string asset_url(const std::string& folder, const std::string& name) {
  std::string encoded;
  for (char c : folder + "/" + name) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "asset://localhost/" + encoded;
}

void emit_line(nlohmann::json line) {
  line["time_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::lock_guard lock(output_mutex);
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

desktop::Context shell_context(const velmo::AppContext& context) {
  desktop::Context shell;
  shell.name = context.config.product_name;
  shell.version = context.package.version.text();
  shell.identifier = context.config.identifier;
  shell.interface_file = [files = context.interface_files](std::string_view path) { return files.get(path); };
  shell.page_policy = [context](std::string_view page) { return context.content_policy_for(page); };
  shell.icon_rgba.assign(context.default_window_icon.rgba.begin(), context.default_window_icon.rgba.end());
  shell.icon_width = context.default_window_icon.width;
  shell.icon_height = context.default_window_icon.height;
  return shell;
}

// The test-only commands the page script uses; everything else goes to the dispatcher.
bool handle_test_command(desktop::Invoke& call, desktop::gtk::GtkBackend& backend) {
  const auto& payload = call.payload.json();
  if (call.command == "e2e_report") {
    nlohmann::json line{{"report", payload.value("name", "")},
                        {"value", payload.value("value", nlohmann::json())},
                        {"window", call.window_label},
                        {"url", call.page_url}};
    if (line["report"] == "rendered") line["xid"] = backend.x11_window_id(call.window_label);
    emit_line(std::move(line));
    call.resolver.resolve(nullptr);
    return true;
  }
  if (call.command == "e2e_config") {
    nlohmann::json config{{"port", std::atoi(env("VELMO_E2E_PORT").c_str())}, {"exit", !env("VELMO_E2E_EXIT").empty()}};
    if (!env("VELMO_E2E_DOWNLOADS").empty()) {
      config["download"] = "http://127.0.0.1:" + env("VELMO_E2E_PORT") + "/data.bin";
    }
    call.resolver.resolve(std::move(config));
    return true;
  }
  if (call.command == "e2e_exit") {
    call.resolver.resolve(nullptr);
    call.app.exit(0);
    return true;
  }
  if (call.command == "e2e_stream") {
    auto channel = call.channel(payload.value("onEvent", nlohmann::json()));
    if (!channel) {
      call.resolver.reject(channel.error());
      return true;
    }
    int count = payload.value("count", 0);
    // Sent from a thread of its own, as the program's streams are.
    std::thread([channel = *channel, count] {
      for (int i = 0; i < count; ++i) channel.send({{"n", i}});
    }).detach();
    call.resolver.resolve(nullptr);
    return true;
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto site = velmo::parse_site_address(velmo::site_url_setting());
  if (!site) {
    std::fprintf(stderr, "site address: %s\n", site.error().c_str());
    return 101;
  }
  velmo::AppContext context = velmo::build_context(velmo::embedded_interface_files(), *site);

  const std::string page_script = read_text(VELMO_E2E_PAGE_SCRIPT);
  auto made = desktop::gtk::GtkBackend::create({.extra_page_scripts = {page_script}});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 101;
  }
  auto backend = *made;
  desktop::Builder builder(backend);

  std::vector<std::string> schemes;
  for (const auto& scheme : context.config.addon_settings["deep-link"]["desktop"]["schemes"]) {
    schemes.push_back(scheme.get<std::string>());
  }
  auto installed = desktop::gtk::install_addons(
      builder, backend,
      {.identifier = context.config.identifier,
       .product_name = context.config.product_name,
       .arguments = arguments,
       .on_second_instance =
           [](const desktop::AppHandle&, const std::vector<std::string>& args, const std::string& folder) {
             emit_line({{"event", "second-instance"}, {"args", args}, {"cwd", folder}});
           },
       .deep_link_schemes = schemes,
       .window_state_excluded = {"quick"},
       .autostart_arguments = {"--hidden"},
       .on_shortcut =
           [](const desktop::AppHandle&, const desktop::Accelerator& shortcut, desktop::ShortcutState state) {
             emit_line({{"event", "shortcut"},
                        {"key", shortcut.text()},
                        {"pressed", state == desktop::ShortcutState::pressed}});
           },
       .updater = nullptr});
  if (!installed) {
    std::fprintf(stderr, "add-ons: %s\n", installed.error().c_str());
    return 101;
  }

  const char* home = std::getenv("VELMO_HOME");
  builder.manage(velmo::Settings(home && *home ? home : "/tmp"));
  auto registry = std::make_shared<velmo::CommandRegistry>();
  velmo::register_settings_commands(*registry);
  builder.invoke_handler([registry, backend](desktop::Invoke& call) {
    emit_line({{"event", "call"}, {"command", call.command}, {"url", call.page_url}, {"window", call.window_label}});
    if (handle_test_command(call, *backend)) return true;
    return velmo::dispatch_invoke(*registry, call);
  });
  builder.call_guard([permissions = context.permissions](const desktop::Invoke& call) -> velmo::Status {
    auto allowed =
        permissions.check(velmo::PageCall{call.command, call.window_label, call.webview_label, call.page_url});
    if (!allowed) {
      emit_line({{"event", "refused"}, {"command", call.command}, {"url", call.page_url}, {"error", allowed.error()}});
    }
    return allowed;
  });

  builder.setup([backend](const desktop::AppHandle& app) -> velmo::Status {
    app.listen(std::string(desktop::deep_link_event),
               [](const nlohmann::json& urls) { emit_line({{"event", "deep-link"}, {"urls", urls}}); });
    auto launch_urls = app.services().launch_urls->current();
    emit_line({{"event", "started"}, {"launch_urls", launch_urls ? *launch_urls : std::vector<std::string>{}}});

    const auto& menus = app.services().menus;
    auto item = TRY(menus->command_item("new-chat", "Новый чат", desktop::parse_accelerator("CmdOrCtrl+N")));
    auto check = TRY(menus->check_item("autostart", "Запускать при входе в систему", false));
    TRY(menus->set_app_menu({desktop::Submenu{.title = "Файл",
                                              .entries = {item, desktop::Separator{},
                                                          desktop::StandardEntry{desktop::StandardItem::quit,
                                                                                 "Завершить «Вельмо»"}}},
                             desktop::Submenu{.title = "Вид", .entries = {check}}}));
    std::string icon = read_text(VELMO_E2E_TRAY_ICON);
    auto tray = menus->set_tray({.id = "velmo-e2e",
                                 .icon_png = std::vector<std::uint8_t>(icon.begin(), icon.end()),
                                 .tooltip = "Вельмо",
                                 .menu = {item, desktop::Separator{}, check}});
    emit_line({{"event", "tray"}, {"ok", bool(tray)}, {"error", tray ? "" : tray.error()}});

    if (!env("VELMO_E2E_SHORTCUT").empty()) {
      auto registered = app.services().global_shortcut->register_shortcut(*desktop::parse_accelerator("Alt+Space"));
      emit_line({{"event", "shortcut-registration"},
                 {"ok", bool(registered)},
                 {"error", registered ? "" : registered.error()}});
    }
    if (!env("VELMO_E2E_NOTIFY").empty()) {
      auto shown = app.services().notifications->show({.title = "Вельмо", .body = "Агент ждёт ответа"});
      emit_line({{"event", "notification"}, {"ok", bool(shown)}, {"error", shown ? "" : shown.error()}});
    }

    desktop::WindowOptions main{.label = "main", .page = "index.html", .title = "Вельмо", .inner_size = {900, 640}};
    main.on_new_window = [](const std::string& url) { emit_line({{"event", "new-window"}, {"url", url}}); };
    if (auto downloads = env("VELMO_E2E_DOWNLOADS"); !downloads.empty()) {
      main.on_download = [downloads](desktop::DownloadEvent& event) {
        bool requested = event.kind == desktop::DownloadEvent::Kind::requested;
        if (requested) event.destination = std::filesystem::path(downloads) / event.destination.filename();
        emit_line({{"event", requested ? "download-requested" : "download-finished"},
                   {"url", event.url},
                   {"destination", event.destination.string()},
                   {"path", event.path ? event.path->string() : ""},
                   {"success", event.success}});
        return true;
      };
    }
    TRY(app.create_window(std::move(main)));
    if (auto assets = env("VELMO_E2E_ASSETS"); !assets.empty()) {
      TRY(backend->asset_scope().allow_folder(assets));
      TRY(app.create_window({.label = "quick", .page = asset_url(assets, "probe.html"), .title = "probe",
                             .inner_size = {300, 200}}));
    }
    return {};
  });

  auto app = std::move(builder).build(shell_context(context));
  if (!app) {
    std::fprintf(stderr, "запуск приложения: %s\n", app.error().c_str());
    return 101;
  }
  return app->run();
}

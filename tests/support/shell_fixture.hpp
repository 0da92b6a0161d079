// An application on the headless back end with the window and menu bookkeeping in place: the
// state objects Settings, Shell, Power and Pending, the main window (hidden, with the web-view
// handlers), the application-menu items, the menu-bar check and update items, the menu, window
// and shortcut handlers, the deep-link listener, and the shell's and site's commands behind the
// dispatcher. Settings live in a temporary folder.
// Tests that include this link velmo_menu, velmo_shell, velmo_site and velmo_desktop_headless.
#pragma once

#include "commands/dispatcher.hpp"
#include "config/site_address.hpp"
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"
#include "menu/app_menu.hpp"
#include "settings/settings.hpp"
#include "shell/activity.hpp"
#include "shell/links.hpp"
#include "shell/power.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shell_state.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "site/site_commands.hpp"
#include "support/fake_keep_awake.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmo::testing {

struct ShellFixtureOptions {
  std::optional<std::string> settings_json{};  // the content of settings.json at start
  bool start_hidden = false;
  bool no_focus = false;
  std::string site = "https://velmo.app";
  // Real services in place of the headless back end's fakes.
  std::shared_ptr<desktop::Notifier> notifier{};
  std::shared_ptr<platform::KeepAwake> keep_awake{};
};

class ShellFixture {
 public:
  explicit ShellFixture(ShellFixtureOptions options = {})
      : m_site(site_url_variable, options.site.c_str()),
        m_backend(desktop::headless::HeadlessBackend::create()),
        m_awake(std::make_shared<FakeKeepAwake>()) {
    std::shared_ptr<platform::KeepAwake> awake = options.keep_awake;
    if (!awake) awake = m_awake;
    if (options.settings_json) write_file(m_dir / "settings.json", *options.settings_json);
    auto settings = std::make_shared<Settings>(m_dir.path());
    Prefs prefs = settings_load(*settings);

    m_commands->add(shell_commands());
    m_commands->add(site_commands());
    desktop::Builder builder(m_backend);
    builder
        .invoke_handler(
            [commands = m_commands.get()](desktop::Invoke& call) { return dispatch_invoke(*commands, call); })
        .manage_shared(std::move(settings))
        .manage<Shell>(ShellFlags{prefs.shortcut, prefs.trayHintShown}, options.start_hidden, options.no_focus)
        .manage<Power>(awake)
        .manage<Pending>()
        .on_menu_event(handle_menu_event)
        .on_window_event(shell_window_event)
        .setup([this](const desktop::AppHandle& app) { return set_up(app); });
    if (options.notifier) builder.services().notifications = options.notifier;
    desktop::ShellConfig config;
    config.version = "0.1.40";
    auto running = desktop::headless::RunningApp::start(m_backend, std::move(builder), std::move(config));
    if (!running) ADD_FAILURE() << running.error();
    m_app = std::move(running).value_or(nullptr);
  }

  // The handlers hold the application; they are let go so that it can end.
  ~ShellFixture() {
    if (!m_app) return;
    m_commands->wait_idle(std::chrono::seconds(30));
    m_app->stop();
    m_app->handle().unlisten(m_listener);
    m_backend->global_shortcut().set_handler({});
  }

  desktop::AppHandle app() const { return m_app->handle(); }
  desktop::headless::RunningApp& running() const { return *m_app; }
  desktop::headless::HeadlessBackend& backend() const { return *m_backend; }
  FakeKeepAwake& keep_awake() const { return *m_awake; }
  desktop::headless::WindowRecord window(std::string_view label) const {
    auto record = m_backend->window(label);
    EXPECT_TRUE(record) << label;
    return record.value_or(desktop::headless::WindowRecord{});
  }
  // Calls a command from the page of `label` and waits for its answer.
  desktop::Answer call(std::string command, nlohmann::json payload = nlohmann::json::object(),
                       std::string_view label = desktop::main_window_label) const {
    auto page = m_backend->page(label);
    EXPECT_TRUE(page) << label;
    if (!page) return {false, "no page"};
    auto answer = page->call(std::move(command), std::move(payload)).wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(desktop::Answer{false, "no answer"});
  }
  desktop::headless::HeadlessPage main_page() const { return *m_backend->page(desktop::main_window_label); }
  // Lets the main thread deliver what was emitted so far.
  void settle() const {
    m_backend->on_main([] {});
  }
  // The payloads of the events with this name that reached the page of `label` so far.
  std::vector<nlohmann::json> events(std::string_view name, std::string_view label = desktop::main_window_label) const {
    settle();
    auto page = m_backend->page(label);
    return page ? page->events(name) : std::vector<nlohmann::json>{};
  }

  std::filesystem::path settings_path() const { return m_dir / "settings.json"; }
  nlohmann::json stored_settings() const { return nlohmann::json::parse(read_file(settings_path()), nullptr, false); }
  // The accelerator of the first item made with this id (the application menu's), as text.
  std::optional<std::string> accelerator_of(std::string_view id) const {
    auto items = m_backend->menus().items(id);
    if (items.empty()) return "(no item)";
    auto accelerator = items.front().accelerator();
    return accelerator ? std::optional(accelerator->text()) : std::nullopt;
  }

 private:
  Status set_up(const desktop::AppHandle& app) {
    desktop::WindowOptions main;
    main.label = std::string(desktop::main_window_label);
    main.page = "index.html";
    main.title = "Вельмо";
    main.inner_size = desktop::LogicalSize{1280, 840};
    main.min_inner_size = desktop::LogicalSize{760, 520};
    main.centered = true;
    main.visible = false;
    TRY(app.create_window(add_webview_handlers(std::move(main), app)));

    for (const auto& row : default_accelerators) TRY(app_menu_item(app, std::string(row.command), "item"));
    TRY(app_menu_item(app, "show", "Главное окно", desktop::parse_accelerator("CmdOrCtrl+1")));
    desktop::MenuItem update = TRY(app_menu_item(app, "update", "Проверить обновления…"));

    auto& menus = *app.services().menus;
    Shell& shell = app.state<Shell>();
    desktop::MenuItem shortcut =
        TRY(menus.check_item("shortcut", "Быстрый вопрос по Alt+Space", shell_flags(shell).shortcut));
    desktop::MenuItem autostart = TRY(menus.check_item("autostart", "Запускать при входе в систему", false));
    desktop::MenuItem tray_update = TRY(menus.command_item("update", "Проверить обновления…", std::nullopt));
    shell.shortcut_checks.lock()->push_back(shortcut);
    shell.autostart_checks.lock()->push_back(autostart);
    shell.update_items.lock()->assign({update, tray_update});

    app.services().global_shortcut->set_handler(
        [app](const desktop::Accelerator& accelerator, desktop::ShortcutState state) {
          quick_shortcut_handler(app, accelerator, state);
        });
    m_listener = app.listen(std::string(desktop::deep_link_event), [weak = app.downgrade()](const nlohmann::json& payload) {
      if (auto alive = weak.upgrade()) handle_deep_link_urls(*alive, payload);
    });
    return {};
  }

  TempDir m_dir;
  ScopedEnv m_site;
  std::shared_ptr<desktop::headless::HeadlessBackend> m_backend;
  std::shared_ptr<FakeKeepAwake> m_awake;
  std::unique_ptr<CommandRegistry> m_commands = std::make_unique<CommandRegistry>();
  desktop::ListenerId m_listener = 0;
  std::unique_ptr<desktop::headless::RunningApp> m_app;
};

}  // namespace velmo::testing

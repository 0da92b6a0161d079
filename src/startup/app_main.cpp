// The run function and the run-event handler.
#include "startup/app_main.hpp"

#include "agent/browser/browser.hpp"
#include "agent/mod/agent.hpp"
#include "api/api.hpp"
#include "commands/dispatcher.hpp"
#include "config/local_pages.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/invoke.hpp"
#include "downloads/downloads.hpp"
#include "llm/provider_http.hpp"
#include "mcp/mcp_manager.hpp"
#include "menu/app_menu.hpp"
#include "model_chat/llm_runs.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"
#include "startup/program_commands.hpp"
#include "terminal/terminals.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace velmo {
namespace {

// The guard captures `context.permissions` by value and keeps no reference to `context`. It builds
// a PageCall from the command, both labels and the page URL of each call; nothing else of the call
// reaches the check.
desktop::CallGuard permission_guard(const AppContext& context) {
  return [permissions = context.permissions](const desktop::Invoke& call) {
    return permissions.check(PageCall{call.command, call.window_label, call.webview_label, call.page_url});
  };
}

}  // namespace

SiteAddress site_address_or_exit() {
  auto site = parse_site_address(site_url_setting());
  // The dereference below relies on fatal_failure not returning: past this line `site` holds a
  // value.
  if (!site) fatal_failure("адрес сайта", site.error());
  return std::move(*site);
}

desktop::ShellConfig shell_config(const AppContext& context) {
  desktop::ShellConfig shell;
  shell.name = context.config.product_name;
  shell.version = context.package.version.text();
  shell.identifier = context.config.identifier;
  // The shell calls this and the page policy after this function has returned, so both lambdas
  // capture copies instead of the `context` reference. The policy needs the whole context, because
  // it calls a member function of it.
  shell.interface_file = [files = context.interface_files](std::string_view path) { return files.get(path); };
  shell.page_policy = [context](std::string_view page) { return context.content_policy_for(page); };
  shell.own_origins = LocalPages::for_this_build().origins();
  shell.icon_rgba.assign(context.default_window_icon.rgba.begin(), context.default_window_icon.rgba.end());
  shell.icon_width = context.default_window_icon.width;
  shell.icon_height = context.default_window_icon.height;
  return shell;
}

Status assemble_program(desktop::Builder& builder, const SiteAddress& site, const AppContext& context,
                        std::shared_ptr<const CommandRegistry> commands, SetupInputs inputs, SetupPlatform platform) {
  std::string version = context.package.version.text();
  // TRY leaves at the first failure, with the builder only partly filled, so a builder is not to
  // be built after an error from here.
  builder.manage_shared(TRY(make_api(site, version)));
  builder.manage<Downloads>();
  builder.manage_shared(TRY(make_provider_http(version)));
  builder.manage<LlmRuns>();
  // One Agent object is registered under two types, so code that asks for ChatTurns and code that
  // asks for Agent share the same state. The ChatTurns registration copies the pointer and must
  // come first: after the move below, `agent` is empty.
  auto agent = std::make_shared<Agent>();
  builder.manage_shared<ChatTurns>(agent);
  builder.manage_shared(std::move(agent));
  builder.manage<Terminals>();

  builder.call_guard(permission_guard(context));
  // The handler holds its own share of the registry, which keeps the commands alive as long as the
  // handler exists.
  builder.invoke_handler([commands](desktop::Invoke& call) { return dispatch_invoke(*commands, call); });
  builder.setup([inputs = std::move(inputs), platform = std::move(platform)](const desktop::AppHandle& app) {
    return app_setup(app, inputs, platform);
  });
  builder.on_menu_event(handle_menu_event);
  builder.on_window_event(shell_window_event);
  builder.on_run_event(handle_run_event);
  return {};
}

std::unique_ptr<desktop::Addon> quick_shortcut_addon() {
  class QuickShortcut : public desktop::Addon {
   public:
    std::string_view name() const override { return "global-shortcut"; }
    Status initialize(const desktop::AppHandle& app) override {
      // The handler holds the application weakly, so the stored handler does not keep it alive; a
      // press that comes after the application has gone is dropped.
      app.services().global_shortcut->set_handler(
          [weak = app.downgrade()](const desktop::Accelerator& shortcut, desktop::ShortcutState state) {
            if (auto alive = weak.upgrade()) quick_shortcut_handler(*alive, shortcut, state);
          });
      return {};
    }
  };
  return std::make_unique<QuickShortcut>();
}

void handle_run_event(const desktop::AppHandle& app, const desktop::RunEvent& event) {
  switch (event.kind) {
    case desktop::RunEvent::Kind::reopen:
      if (!event.has_visible_windows) show_main_window(app);
      break;
    // Browser and McpManager are registered during the set-up step, so an exit without them has to
    // be tolerated, hence try_state. The Agent is registered before the build and is taken as
    // present.
    case desktop::RunEvent::Kind::exit:
      // First, while everything else still runs: the browser is asked to close, so that its
      // profile (cookies, logins) is written out, and whatever is left of it is killed.
      if (auto* browser = app.try_state<Browser>()) browser_close(*browser);
      // A command the agent left running in the background (a development server, say) would
      // otherwise outlive every way to stop it.
      tools::kill_running_background_tasks(*app.state<Agent>().background_tasks());
      // The MCP servers' children run in groups of their own, which nothing else would end.
      if (auto* mcp = app.try_state<McpManager>()) mcp_shutdown_servers(*mcp);
      break;
  }
}

void app_main(std::span<const char* const> arguments, const InterfaceFilesTable& files,
              const PlatformFactory& make_platform) {
  reap_inherited_children();
  SiteAddress site = site_address_or_exit();
  std::optional<RelaunchMarker> marker;
  // Without a path for the relaunch file, `marker` stays empty and the start goes on.
  if (auto path = relaunch_file_path()) marker = consume_relaunch_marker(*path, std::chrono::system_clock::now());
  SetupInputs inputs = setup_inputs(has_hidden_argument(arguments), marker);
  AppContext context = build_context_on_own_thread(files, site);

  auto platform = make_platform(context, arguments);
  if (!platform) fatal_failure("запуск приложения", platform.error());
  auto commands = std::make_shared<CommandRegistry>();
  register_program_commands(*commands);
  // Commands must be added before the registry is handed to assemble_program, which takes it as
  // const; `commands` is moved from there and empty afterwards.
  commands->add(std::move(platform->extra_commands));
  desktop::Builder builder(platform->backend);
  if (auto installed = platform->install_addons(builder); !installed) fatal_failure("запуск приложения", installed.error());
  if (auto assembled = assemble_program(builder, site, context, std::move(commands), std::move(inputs),
                                          std::move(platform->setup));
      !assembled) {
    // The label fits every error that can arrive here: assemble_program fails only through
    // make_api and make_provider_http.
    fatal_failure("HTTP-клиент", assembled.error());
  }
  auto app = std::move(builder).build(shell_config(context));
  if (!app) fatal_failure("запуск приложения", app.error());
  int code = app->run();
  // Neither replacing the process image nor _exit writes out stdio buffers, so pending output
  // would be lost without these two flushes. The destructors of `app`, `context` and the other
  // locals do not run on this way out either, so closing work belongs in the exit event.
  std::fflush(stdout);
  std::fflush(stderr);
  // The updater's restart: the same process runs the new program, so whatever waits on this
  // pid keeps waiting, and the single-instance lock (close-on-exec) is free for it.
  if (auto restart = app->restart_request()) exec_restart(restart->executable, restart->arguments);
  ::_exit(code);
}

}  // namespace velmo

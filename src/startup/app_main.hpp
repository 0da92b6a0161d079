// The run function: from the process's start to the running event loop, and the answer to the
// application's run events.
#pragma once

#include "common/result.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "config/site_address.hpp"
#include "commands/command_list.hpp"
#include "desktop/app.hpp"
#include "startup/app_setup.hpp"
#include "startup/launch.hpp"

#include <functional>
#include <memory>
#include <span>

namespace velmo {

class CommandRegistry;

// The service's site address from the configuration setting; ends the process through the
// fatal path ("адрес сайта") when it does not parse.
SiteAddress site_address_or_exit();

// What the desktop shell needs of the compiled-in configuration.
desktop::ShellConfig shell_config(const AppContext& context);

// Registers on the builder what the run function registers before the build: the six state
// objects Api, Downloads, ProviderHttp, LlmRuns, Agent and Terminals (with the HTTP clients of
// the first and the third), the check of every page call against the interface's permissions,
// the dispatcher over `commands`, the set-up step with its inputs, and the menu, window and
// run-event handlers. Fails with the
// HTTP layer's text when a client cannot be built.
[[nodiscard]] Status assemble_program(desktop::Builder& builder, const SiteAddress& site, const AppContext& context,
                                      std::shared_ptr<const CommandRegistry> commands, SetupInputs inputs,
                                      SetupPlatform platform);

// The global-shortcut add-on for a desktop that brings none of its own (the headless one): the
// shortcut's presses go to quick_shortcut_handler.
std::unique_ptr<desktop::Addon> quick_shortcut_addon();

// The application's run events: a reopen shows the main window when no window is visible; the
// exit closes the agent's browser (waiting for it), then ends the background tasks and the MCP
// servers.
void handle_run_event(const desktop::AppHandle& app, const desktop::RunEvent& event);

// The desktop the program runs on.
struct DesktopPlatform {
  std::shared_ptr<desktop::Backend> backend;
  // Installs the shell's add-ons on the builder, in their order; fails with the reason.
  std::function<Status(desktop::Builder&)> install_addons;
  SetupPlatform setup;
  // Commands beside the program's own: test builds drive their pages with these; the program
  // has none.
  CommandList extra_commands;
};

// The whole start: the site address, the relaunch marker, the hidden start, the configuration
// (from `files`) on its own thread, the desktop with its add-ons, the first state objects and
// the handlers; then the event loop until the application ends. Never returns: the process ends
// with the loop's exit code, or with status 101 on a fatal failure.
// `make_platform` gets the configuration and the arguments; it fails when there is no desktop.
using PlatformFactory =
    std::function<Result<DesktopPlatform>(const AppContext& context, std::span<const char* const> arguments)>;
[[noreturn]] void app_main(std::span<const char* const> arguments, const InterfaceFilesTable& files,
                           const PlatformFactory& make_platform);

}  // namespace velmo

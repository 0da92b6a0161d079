// The shell's interface commands: their arguments and bodies.
#include "shell/shell_commands.hpp"

#include "shell/app_info.hpp"
#include "shell/links.hpp"
#include "shell/notifications.hpp"
#include "shell/settings_set.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

using json = nlohmann::json;

struct TestLogArgs {
  std::string line;
};
VELMO_ARGS(TestLogArgs, line)

struct QuickResizeArgs {
  double height = 0;
};
VELMO_ARGS(QuickResizeArgs, height)

struct PathArgs {
  std::string path;
};
VELMO_ARGS(PathArgs, path)

struct EnabledArgs {
  // One shape for both switches, set_shortcut and set_autostart, which answer with the requested
  // state when the change succeeds.
  bool enabled = false;
};
VELMO_ARGS(EnabledArgs, enabled)

struct UrlArgs {
  // Passed on as plain text: open_external parses it and refuses what is not a web, mail or phone
  // link.
  std::string url;
};
VELMO_ARGS(UrlArgs, url)

struct NotifyArgs {
  std::string title;
  // A missing body and an empty one end the same way, because notify leaves the notification's
  // body unset for both.
  std::optional<std::string> body;
};
VELMO_ARGS(NotifyArgs, title, body)

struct SettingsSetArgs {
  // Kept as raw JSON because settings_set checks it itself: an array, for example, is refused
  // there with an error text.
  json patch;
};
VELMO_ARGS(SettingsSetArgs, patch)

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

}  // namespace

// Pairs each command name with a lambda that takes the application from the call, passes the
// decoded arguments on and returns the answer. Where there is nothing to tell, the answer is
// json(), a JSON null; a Status or Result is returned as it is, so the refusal text stays with it.
// Only settings_set is made with async_command, since its function must not run on the main
// thread.
CommandList shell_commands() {
  return {
      sync_command("ui_ready",
                   [](const CommandCall& c) { return optional_text(ui_ready(c.app(), c.window_label())); }),
      sync_command("app_info", [](const CommandCall& c) { return app_info(c.app()); }),
      sync_command("app_prefs", [](const CommandCall& c) { return app_prefs(c.app()); }),
      // Lines the interface's tests write; accepted and dropped.
      sync_command<TestLogArgs>("test_log", [](const CommandCall&, TestLogArgs) { return json(); }),
      sync_command("quick_toggle",
                   [](const CommandCall& c) {
                     quick_toggle(c.app());
                     return json();
                   }),
      sync_command("quick_hide",
                   [](const CommandCall& c) {
                     quick_hide(c.app());
                     return json();
                   }),
      sync_command<QuickResizeArgs>("quick_resize",
                                    [](const CommandCall& c, QuickResizeArgs a) {
                                      quick_resize(c.app(), a.height);
                                      return json();
                                    }),
      sync_command<PathArgs>("open_in_main",
                             [](const CommandCall& c, PathArgs a) {
                               // Runs whichever window sent the command, and before the main
                               // window is given the route.
                               quick_hide(c.app());
                               open_in_main(c.app(), std::move(a.path));
                               return json();
                             }),
      sync_command<EnabledArgs>("set_shortcut",
                                [](const CommandCall& c, EnabledArgs a) { return set_shortcut(c.app(), a.enabled); }),
      sync_command<EnabledArgs>("set_autostart",
                                [](const CommandCall& c, EnabledArgs a) { return set_autostart(c.app(), a.enabled); }),
      sync_command<UrlArgs>("open_external",
                            [](const CommandCall& c, UrlArgs a) { return open_external(c.app(), a.url); }),
      sync_command<NotifyArgs>("notify",
                               [](const CommandCall& c, NotifyArgs a) {
                                 // The views point into this call's own arguments, which stay
                                 // alive until notify returns.
                                 return notify(c.app(), a.title,
                                               a.body ? std::optional<std::string_view>(*a.body) : std::nullopt);
                               }),
      async_command<SettingsSetArgs>(
          "settings_set", [](const CommandCall& c, SettingsSetArgs a) { return settings_set(c.app(), std::move(a.patch)); }),
  };
}

}  // namespace velmo

// Bodies of the shell's interface commands, registered by name.
#include "shell/shell_commands.hpp"

#include "commands/dispatcher.hpp"
#include "shell/app_info.hpp"
#include "shell/links.hpp"
#include "shell/notify.hpp"
#include "shell/settings_set.hpp"
#include "shell/shortcut.hpp"
#include "shell/windows.hpp"

namespace velmo {

namespace {

using json = nlohmann::json;
using Context = CommandContext;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

}  // namespace

void register_shell_commands(CommandRegistry& registry) {
  registry.define("ui_ready", [](const Context& c) { return optional_text(ui_ready(c.app(), c.window_label())); });
  registry.define("app_info", [](const Context& c) { return app_info(c.app()); });
  registry.define("app_prefs", [](const Context& c) { return app_prefs(c.app()); });
  // Lines the interface's tests write; accepted and dropped.
  registry.define("test_log", [](const Context&, std::string) { return json(); });
  registry.define("quick_toggle", [](const Context& c) {
    quick_toggle(c.app());
    return json();
  });
  registry.define("quick_hide", [](const Context& c) {
    quick_hide(c.app());
    return json();
  });
  registry.define("quick_resize", [](const Context& c, double height) {
    quick_resize(c.app(), height);
    return json();
  });
  registry.define("open_in_main", [](const Context& c, std::string path) {
    quick_hide(c.app());
    open_in_main(c.app(), std::move(path));
    return json();
  });
  registry.define("set_shortcut", [](const Context& c, bool enabled) { return set_shortcut(c.app(), enabled); });
  registry.define("set_autostart", [](const Context& c, bool enabled) { return set_autostart(c.app(), enabled); });
  registry.define("open_external", [](const Context& c, std::string url) { return open_external(c.app(), url); });
  registry.define("notify", [](const Context& c, std::string title, std::optional<std::string> body) {
    return notify(c.app(), title, body ? std::optional<std::string_view>(*body) : std::nullopt);
  });
  registry.define("settings_set", [](const Context& c, json patch) { return settings_set(c.app(), std::move(patch)); });
}

}  // namespace velmo

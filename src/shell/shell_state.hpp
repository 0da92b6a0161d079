// The Shell state object: the bookkeeping of windows and menus that the window, menu, shortcut
// and link code share. Each field has its own mutex; no code holds two of them at once, except
// the flags lock, which set_shortcut holds while it takes the settings lock.
#pragma once

#include "desktop/menu.hpp"
#include "guarded/guarded.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct ShellFlags {
  bool shortcut = false;         // the quick window's global shortcut is switched on
  bool tray_hint_shown = false;  // the interface has shown its hint about the menu-bar item
};

struct Shell {
  Shell(ShellFlags initial_flags, bool start_hidden_in, bool no_focus_in)
      : flags(initial_flags), start_hidden(start_hidden_in), no_focus(no_focus_in) {}

  // The application-menu items whose accelerator the user may change, by id.
  Guarded<std::map<std::string, desktop::MenuItem, std::less<>>> menu_items;
  Guarded<ShellFlags> flags;
  // A site route waiting for the interface of the main window to open it.
  Guarded<std::optional<std::string>> pending_open;
  Guarded<std::vector<desktop::MenuItem>> update_items;
  Guarded<std::vector<desktop::MenuItem>> shortcut_checks;
  Guarded<std::vector<desktop::MenuItem>> autostart_checks;
  // The quick window was shown and asked for the focus, and neither got nor lost it since: the
  // window manager has not answered yet, and the window counts as focused meanwhile.
  std::atomic<bool> quick_focus_pending{false};
  // The main window has been shown once; only ever goes from false to true.
  std::atomic<bool> revealed{false};
  const bool start_hidden;  // started with "--hidden" or by a hidden relaunch
  const bool no_focus;      // restarted by the updater: the first reveal takes no focus
};

// The two flags, read under their lock.
ShellFlags shell_flags(Shell& shell);

// The payload of the event "ui:command".
struct UiCommand {
  std::string name;
  std::optional<std::string> path;
};

}  // namespace velmo

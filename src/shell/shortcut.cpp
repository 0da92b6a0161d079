// The global shortcut, starting at login, and their check marks.
#include "shell/shortcut.hpp"

#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"
#include "shell/shell_state.hpp"
#include "shell/windows.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmo {

namespace {

// The shortcut service wants the main thread.
template <class F>
auto on_main(const desktop::AppHandle& app, F&& fn) {
  // Waits until `fn` has run, which is why the callers' lambdas may capture their locals by
  // reference.
  return app.run_on_main_sync(std::forward<F>(fn));
}

bool shortcut_registered(const desktop::AppHandle& app) {
  auto& shortcuts = *app.services().global_shortcut;
  // When the main thread gives no answer, the shortcut counts as not registered.
  return on_main(app, [&] { return shortcuts.is_registered(quick_shortcut()); }).value_or(false);
}

// Registers Alt+Space unless it is registered already.
Status register_quick_shortcut(const desktop::AppHandle& app) {
  auto& shortcuts = *app.services().global_shortcut;
  auto done = on_main(app, [&]() -> Status {
    if (shortcuts.is_registered(quick_shortcut())) return {};
    return shortcuts.register_shortcut(quick_shortcut());
  });
  // There are two layers of failure: `done` is empty when the lambda could not be run on the main
  // thread, while the Status inside it carries the shortcut service's own refusal.
  if (!done) return fail("приложение завершается");
  return *done;
}

void unregister_quick_shortcut(const desktop::AppHandle& app) {
  auto& shortcuts = *app.services().global_shortcut;
  // The outcome is dropped because set_shortcut records the switch as off either way; the check
  // marks are then set from what the service reports.
  on_main(app, [&] { (void)shortcuts.unregister_shortcut(quick_shortcut()); });
}

// Stores both flags in the settings. The caller holds the flags lock; the settings lock comes
// after it.
void store_flags(Settings& settings, const ShellFlags& flags) {
  // Held from the read to the write, so that no other holder of this lock can change the settings
  // in between and have that change overwritten.
  std::lock_guard lock(settings.lock());
  DroppedMembers dropped;
  nlohmann::json raw = settings_read_raw(settings, &dropped);
  Prefs prefs = prefs_from_json(raw);
  prefs.shortcut = flags.shortcut;
  prefs.trayHintShown = flags.tray_hint_shown;
  // A failed write is only reported on stderr: the Shell's flags keep their new values and
  // set_shortcut does not fail because of it.
  if (auto written = settings_write(settings, std::move(raw), prefs, dropped); !written) {
    fmt::print(stderr, "настройки: {}\n", written.error());
  }
}

// Copies the list under its lock, so that no lock is held while the menus change.
void set_checks(Guarded<std::vector<desktop::MenuItem>>& list, bool checked) {
  std::vector<desktop::MenuItem> items = *list.lock();
  for (const auto& item : items) (void)item.set_checked(checked);
}

}  // namespace

desktop::Accelerator quick_shortcut() { return desktop::Accelerator{desktop::Accelerator::alt, "Space"}; }

void quick_shortcut_handler(const desktop::AppHandle& app, const desktop::Accelerator& shortcut,
                            desktop::ShortcutState state) {
  // Reacts to the press alone; otherwise letting go of the keys would toggle the window a second
  // time.
  if (state == desktop::ShortcutState::pressed && shortcut == quick_shortcut()) quick_toggle(app);
}

// Asks the service first and records the outcome afterwards. If `enabled` is true but the
// registration is refused, the stored flag is false, the check marks are refreshed, and only then
// is the error returned.
Result<bool> set_shortcut(const desktop::AppHandle& app, bool enabled) {
  Status registered;
  if (enabled) {
    registered = register_quick_shortcut(app);
  } else {
    unregister_quick_shortcut(app);
  }
  {
    Shell& shell = app.state<Shell>();
    auto flags = shell.flags.lock();
    flags->shortcut = enabled && registered.has_value();
    // Stored while the flags lock is still held, so that two switches at once cannot write their
    // flags in a different order than they set them.
    store_flags(app.state<Settings>(), *flags);
  }
  // Comes after the block that releases the flags lock, so that lock is not held during the wait
  // for the main thread.
  refresh_menu_checks(app);
  if (!registered)
    return fail(fmt::format("{} занята другой программой: {}", quick_shortcut_label, registered.error()));
  return enabled;
}

Result<bool> set_autostart(const desktop::AppHandle& app, bool enabled) {
  auto& autostart = *app.services().autostart;
  Status changed = enabled ? autostart.enable() : autostart.disable();
  // Runs before the failure check, so the marks follow the service's state after a refused change
  // too.
  refresh_menu_checks(app);
  if (!changed) return fail(changed.error());
  return enabled;
}

// Asks the two services instead of reading the Shell's flags, so the marks show what is in force.
// A query that fails leaves its items unchecked.
void refresh_menu_checks(const desktop::AppHandle& app) {
  Shell& shell = app.state<Shell>();
  bool registered = shortcut_registered(app);
  set_checks(shell.shortcut_checks, registered);
  bool starts_at_login = app.services().autostart->is_enabled().value_or(false);
  set_checks(shell.autostart_checks, starts_at_login);
}

}  // namespace velmo

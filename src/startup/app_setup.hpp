// The set-up step: run once on the main thread when the event loop starts, before any window
// exists. It makes the hidden main window first, so that its page loads meanwhile, then prepares
// the data directory, registers the shared state objects in their fixed order, and builds the
// menus and the menu-bar item.
#pragma once

#include "common/result.hpp"
#include "credentials/secret_store.hpp"
#include "datadir/data_dir.hpp"
#include "shell/activity.hpp"
#include "shell/power.hpp"
#include "startup/launch.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace desktop {
class AppHandle;
class Window;
}

namespace velmo {

struct Automations;
class Credentials;
struct LocalChats;
struct Session;

// What the set-up takes from the system besides the desktop shell; tests put fakes here.
struct SetupPlatform {
  // The store of a data directory's credentials record.
  std::function<std::shared_ptr<SecretStore>(const std::filesystem::path& data_dir)> secret_store =
      make_secret_service_store;
  // The system's keep-awake hold.
  std::function<std::shared_ptr<platform::KeepAwake>()> keep_awake = logind_keep_awake;
  // Lets pages read a folder and everything below it through the asset scheme; fails with the
  // desktop's reason. None on a desktop without that scheme.
  std::function<Status(const std::filesystem::path& folder)> allow_asset_folder;
  // When the main window is shown at the latest if the interface never says it is ready.
  std::chrono::milliseconds reveal_fallback = std::chrono::seconds(5);
  // The self-update's waits (the first check, the silent updater's passes, the idle time).
  UpdateTimings update_timings;
};

// The data directory: VELMO_HOME (relative to the current folder), else ".velmo" in the home
// folder (HOME, else the user database's; given as `home`), else ".velmo" in the temporary folder when that is
// a private folder of this user; when it is not, the process ends through the fatal path
// ("папка данных").
std::filesystem::path choose_data_dir(const std::optional<std::filesystem::path>& home);

// What the set-up reads from disk and from the secret store before it registers anything.
struct PreparedData {
  VelmoHome home;
  std::shared_ptr<Credentials> credentials;
  std::shared_ptr<Session> session;          // with the stored login
  std::shared_ptr<Automations> automations;  // the runs left running closed and saved
  std::shared_ptr<LocalChats> chats;         // old-format chats converted
};

// The work on files and on the secret store, which needs no window and runs on a task of its own
// while the main window is made: the data directory created with mode 0700, the migration, the
// chat store with its old-format chats converted, the stored login, and the automations with the
// runs left running closed. Never fails; problems go to standard error, except a data directory
// that cannot be chosen, which ends the process.
PreparedData prepare_data(const SetupPlatform& platform);

// The first half, on the main thread: the fourteen state objects Settings … VelmoHome registered
// in order. Never fails; problems go to standard error, except a Telegram HTTP client that cannot
// be built, which ends the process.
void register_shared_state(const desktop::AppHandle& app, const SetupInputs& inputs, const SetupPlatform& platform,
                           PreparedData data);

// The second half: builds the application menu and the menu-bar item, fits the main window to its
// monitor with the preferences' zoom, arranges its first showing, registers Alt+Space when the
// preferences ask for it, takes over the launch deep links and registers Pending; then announces
// an update installed before a relaunch and starts the update checker. Fails with the
// desktop shell's error when a menu or the item cannot be built.
[[nodiscard]] Status start_application(const desktop::AppHandle& app, const desktop::Window& main_window,
                                       const SetupInputs& inputs, const SetupPlatform& platform);

// The set-up step that the run function registers. The main window is made first, hidden, so
// that its web process starts while the rest runs (prepare_data meanwhile on its task); it fails
// with the desktop shell's error when the window cannot be built. Then both halves.
[[nodiscard]] Status app_setup(const desktop::AppHandle& app, const SetupInputs& inputs,
                               const SetupPlatform& platform);

}  // namespace velmo

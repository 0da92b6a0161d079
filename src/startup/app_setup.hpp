// The set-up step: run once on the main thread when the event loop starts, before any window
// exists. It prepares the data directory, registers the shared state objects in their fixed
// order, then builds the menus, the menu-bar item and the main window.
#pragma once

#include "common/result.hpp"
#include "credentials/secret_store.hpp"
#include "shell/power.hpp"
#include "startup/launch.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace desktop {
class AppHandle;
}

namespace velmo {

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
};

// The data directory: VELMO_HOME (relative to the current folder), else ".velmo" in the home
// folder (HOME, else the user database's; given as `home`), else ".velmo" in the temporary folder when that is
// a private folder of this user; when it is not, the process ends through the fatal path
// ("папка данных").
std::filesystem::path choose_data_dir(const std::optional<std::filesystem::path>& home);

// The first half: the data directory created with mode 0700, the migration, and the fourteen
// state objects Settings … VelmoHome registered in order. Never fails; problems go to standard
// error, except a data directory that others could write to or that another user owns
// ("папка данных", prepare_data_dir) and a Telegram HTTP client that cannot be built, which end
// the process.
void register_shared_state(const desktop::AppHandle& app, const SetupInputs& inputs, const SetupPlatform& platform);

// The second half: closes the automation runs left running, builds the application menu, the
// menu-bar item and the hidden main window, arranges the main window's first showing, registers
// Alt+Space when the preferences ask for it, takes over the launch deep links and registers
// Pending. Fails with the desktop shell's error when a menu, the item or the window cannot be
// built.
[[nodiscard]] Status start_application(const desktop::AppHandle& app, const SetupInputs& inputs,
                                       const SetupPlatform& platform);

// Both halves: the set-up step that the run function registers.
[[nodiscard]] Status app_setup(const desktop::AppHandle& app, const SetupInputs& inputs,
                               const SetupPlatform& platform);

}  // namespace velmo

// The update state (Pending) with the main window's activity record: whether it has focus and
// since when it has not. The self-update installs only after the window has been without focus
// for a while.
#pragma once

#include "guarded/guarded.hpp"
#include "platform/updater.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The waits of the self-update; tests shorten them.
struct UpdateTimings {
  std::chrono::milliseconds first_check = std::chrono::seconds(20);
  std::chrono::milliseconds check_interval = std::chrono::hours(6);
  // The silent updater's pass.
  std::chrono::milliseconds pass_interval = std::chrono::seconds(30);
  // After a failed silent download, no new one for this long.
  std::chrono::milliseconds download_retry = std::chrono::minutes(30);
  // The main window without focus for this long counts as idle.
  std::chrono::milliseconds idle_after = std::chrono::seconds(120);
  // The least time between two progress statuses of a requested download.
  std::chrono::milliseconds progress_interval = std::chrono::milliseconds(200);
};

// A downloaded and verified package with the version it belongs to.
struct ReadyUpdate {
  std::string version;
  std::string package;
};

// The update state: one per process. Each mutex is held for a copy, a compare or a replacement
// only, and never two at a time.
struct Pending {
  Pending() = default;
  explicit Pending(UpdateTimings update_timings) : timings(update_timings) {}

  const UpdateTimings timings{};
  // The package waiting for installation; filled only by the silent updater.
  Guarded<std::optional<ReadyUpdate>> ready;
  // The update found by the last successful check.
  Guarded<std::optional<platform::Update>> found_update;
  // The last UpdateStatus set, as JSON text.
  Guarded<std::optional<std::string>> status;
  // The version whose silent installation failed in this run.
  Guarded<std::optional<std::string>> failed_version;
  // An installation, silent or requested, is under way.
  std::atomic<bool> installing{false};
  // The silent updater has been started in this run.
  std::atomic<bool> background_started{false};

  // The window "main" has focus.
  std::atomic<bool> app_active{false};
  // When the window "main" last lost focus; at first the moment this object was made, so a
  // window that never gets focus counts as inactive since then.
  Guarded<std::chrono::steady_clock::time_point> inactive_since{std::chrono::steady_clock::now()};
};

// Records the focus of the window "main": the instant is stored only on a change from active to
// inactive.
void set_app_active(const desktop::AppHandle& app, bool active);

}  // namespace velmo

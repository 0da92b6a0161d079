// The main window's activity record: whether it has focus and since when it has not. The
// self-update installs only after the window has been without focus for a while.
#pragma once

#include "guarded/guarded.hpp"

#include <atomic>
#include <chrono>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The update state shared with the self-update; here its activity fields.
struct Pending {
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

// The main window's activity record.
#include "shell/activity.hpp"

#include "desktop/app_handle.hpp"

namespace velmo {

// Swaps the focus flag in one atomic step, so repeated or concurrent losses stamp the idle start
// just once.
void set_app_active(const desktop::AppHandle& app, bool active) {
  Pending& pending = app.state<Pending>();
  bool was_active = pending.app_active.exchange(active);
  if (was_active && !active) *pending.inactive_since.lock() = std::chrono::steady_clock::now();
}

}  // namespace velmo

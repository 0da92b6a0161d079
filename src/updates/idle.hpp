// The idle rule of the silent updater: the application may be restarted only when the user is
// away and nothing of theirs runs.
#pragma once

#include <chrono>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Idle when, tested in this order: the window "main" has no focus, it has had none for
// `Pending::timings.idle_after` (whole seconds), no agent turn runs, every background shell task
// of the agent has ended, no service event stream is open, no web-view download is under way,
// and no terminal's shell has a child process. Child processes are looked for only when every
// other test passed.
bool is_app_idle(const desktop::AppHandle& app);

// Whether `pgrep -P {pid}` names any process; true as well when pgrep cannot be run.
bool has_child_processes(int pid);

}  // namespace velmo

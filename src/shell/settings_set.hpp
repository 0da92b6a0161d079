// The command settings_set: a validated change of the preferences, written at once and then
// carried out in the running program (zoom, menu accelerators, keep-awake, global shortcut).
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Applies `patch` and answers all 26 preferences as they are afterwards. Refuses a patch that is
// not an object, a `shortcut` that is neither a boolean nor null, and any member the preferences
// refuse, with nothing written. When Alt+Space is taken the rest of the patch stays written and
// the refusal says so. Runs in a task, never on the main thread.
[[nodiscard]] Result<nlohmann::json> settings_set(const desktop::AppHandle& app, nlohmann::json patch);

}  // namespace velmo

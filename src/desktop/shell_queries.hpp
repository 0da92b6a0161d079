// The shell's read-only window queries and the page's event subscriptions, as pages call them
// ("plugin:window|inner_size", "plugin:event|listen", ...).
#pragma once

#include "desktop/invoke.hpp"

namespace desktop::detail {

// Answers the call and says true when it is one of these commands; false leaves it untouched.
bool run_shell_query(Invoke& call);

} // namespace desktop::detail

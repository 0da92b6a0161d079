// The commands auth_status and auth_logout.
#pragma once

#include "commands/command_list.hpp"
#include "session/session.hpp"

namespace velmo {

// Asks the service who is signed in; `offline` when it could not be reached. A user the service
// describes is stored while the token it was asked with is still the stored one.
AuthStatus auth_status(const desktop::AppHandle& app);

// Tells the service (whatever it answers), then signs out here.
void auth_logout(const desktop::AppHandle& app);

CommandList session_commands();

}  // namespace velmo

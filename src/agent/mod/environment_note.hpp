// The note on where the agent works that opens the system text of every model request of a
// turn: the program, the working folder, the system and shell, today's date, and the plan mode.
#pragma once

#include "agent/mod/permission_mode.hpp"

#include <filesystem>
#include <string>

namespace velmo {

struct TurnContext;

// The note for a project on this computer. The system is the one the program runs on, so that
// the model's shell commands fit it; the date is today's in UTC.
std::string local_environment_note(const std::filesystem::path& project_folder, PermissionMode mode);

// The note for a project on a remote target: where it is and how it is reached, its folder and
// system as the turn's probe found them. The local note for a turn without a remote project.
std::string remote_environment_note(const TurnContext& context, PermissionMode mode);

// The note for the turn's project.
std::string environment_note(const TurnContext& context, PermissionMode mode);

}  // namespace velmo

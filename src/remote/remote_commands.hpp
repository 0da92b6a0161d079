// The interface commands for remote folders: remote_check, ssh_hosts, wsl_distros and
// docker_containers.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

CommandList remote_commands();

}  // namespace velmo

// The command open_site.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

// open_site: a page of the service's site in the user's browser.
CommandList site_commands();

}  // namespace velmo

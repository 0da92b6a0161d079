// The interface command of the site module.
#pragma once

namespace velmo {

class CommandRegistry;

// open_site.
void register_site_commands(CommandRegistry& registry);

}  // namespace velmo

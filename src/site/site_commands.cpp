// The command open_site, registered by name.
#include "site/site_commands.hpp"

#include "commands/dispatcher.hpp"
#include "site/site.hpp"

namespace velmo {

void register_site_commands(CommandRegistry& registry) {
  registry.define("open_site", [](const CommandContext& c, std::string path) { return open_site(c.app(), path); });
}

}  // namespace velmo

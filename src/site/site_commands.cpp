// The command open_site.
#include "site/site_commands.hpp"

#include "site/site.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct OpenSiteArgs {
  std::string path;
};
VELMO_ARGS(OpenSiteArgs, path)

}  // namespace

// The path is handed on unchecked because open_site falls back to the site's base address when a
// path would leave the site.
CommandList site_commands() {
  return {
      sync_command<OpenSiteArgs>("open_site",
                                 [](const CommandCall& call, OpenSiteArgs args) { return open_site(call.app(), args.path); }),
  };
}

}  // namespace velmo

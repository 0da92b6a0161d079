// import_scan: what other AI tools of this user have set up, as a list the interface shows. The
// scan reads many small files and runs as one task.
#include "importer/importer_commands.hpp"

#include "api/api.hpp"
#include "datadir/data_dir.hpp"
#include "importer/import_scan.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

ImportContext context_of(const CommandCall& call) {
  const Url& site = call.state<Api>().site_url();
  return import_context(call.state<VelmoHome>().data_dir, site.host.value_or(std::string()));
}

nlohmann::json import_scan(const CommandCall& call) {
  nlohmann::json items = nlohmann::json::array();
  for (const ImportCandidate& candidate : collect_import_items(context_of(call))) items.push_back(candidate.item);
  return items;
}

}  // namespace

CommandList importer_commands() {
  return {
      async_command("import_scan", import_scan),
  };
}

}  // namespace velmo

// import_scan: what other AI tools of this user have set up, as a list the interface shows;
// import_apply: the picked items carried over. Each reads many small files and runs as one task.
#include "importer/importer_commands.hpp"

#include "api/api.hpp"
#include "datadir/data_dir.hpp"
#include "importer/import_apply.hpp"
#include "importer/import_scan.hpp"
#include "memory/memory.hpp"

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

struct ImportApplyArgs {
  std::vector<std::string> ids;
};
VELMO_ARGS(ImportApplyArgs, ids)

nlohmann::json import_apply(const CommandCall& call, const ImportApplyArgs& args) {
  const ImportContext context = context_of(call);
  return apply_import(context, args.ids, context.data_dir, call.state<Memory>());
}

}  // namespace

CommandList importer_commands() {
  return {
      async_command("import_scan", import_scan),
      async_command<ImportApplyArgs>("import_apply", import_apply),
  };
}

}  // namespace velmo

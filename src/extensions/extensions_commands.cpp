// The hook commands: the two that only look at the user's file run on the calling thread, the
// two that read a project folder as tasks.
#include "extensions/extensions_commands.hpp"

#include "datadir/data_dir.hpp"
#include "extensions/hook_config.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct HooksProjectArgs {
  std::string cwd;
};
VELMO_ARGS(HooksProjectArgs, cwd)

struct HooksTrustArgs {
  std::string cwd;
  bool trust = false;
};
VELMO_ARGS(HooksTrustArgs, cwd, trust)

const std::filesystem::path& data_dir_of(const CommandCall& call) { return call.state<VelmoHome>().data_dir; }

}  // namespace

CommandList extensions_commands() {
  return {
      sync_command("hooks_list", [](const CommandCall& call) { return hooks_list(data_dir_of(call)); }),
      sync_command("hooks_file", [](const CommandCall& call) { return hooks_file(data_dir_of(call)); }),
      async_command<HooksProjectArgs>("hooks_project",
                                      [](const CommandCall& call, HooksProjectArgs args) {
                                        return hooks_project(data_dir_of(call), args.cwd);
                                      }),
      async_command<HooksTrustArgs>("hooks_trust", [](const CommandCall& call, HooksTrustArgs args) {
        return hooks_trust(data_dir_of(call), args.cwd, args.trust);
      }),
  };
}

}  // namespace velmo

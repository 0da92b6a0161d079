// fs_open and fs_reveal: short and synchronous, each hands one path to the desktop's opener.
#include "workspace/workspace_commands.hpp"

#include "desktop/app_handle.hpp"
#include "desktop/services.hpp"
#include "workspace/file_opening.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct FsPathArgs {
  std::string path;
};
VELMO_ARGS(FsPathArgs, path)

desktop::Opener& opener_of(const CommandCall& call) { return *call.app().services().opener; }

}  // namespace

CommandList workspace_commands() {
  return {
      sync_command<FsPathArgs>("fs_open", [](const CommandCall& call, FsPathArgs args) {
        return open_project_path(opener_of(call), args.path);
      }),
      sync_command<FsPathArgs>("fs_reveal", [](const CommandCall& call, FsPathArgs args) {
        return reveal_project_path(opener_of(call), args.path);
      }),
  };
}

}  // namespace velmo

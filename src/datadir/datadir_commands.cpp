// The command that shows the data directory to the user in the file manager.
#include "datadir/datadir_commands.hpp"

#include "desktop/opener.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

Status open_data_dir(const VelmoHome& home, desktop::Opener& opener) {
  std::error_code error;
  std::filesystem::create_directories(home.data_dir, error);
  if (error) return fail(io_error_text(error));
  return opener.open_path(home.data_dir);
}

CommandList datadir_commands() {
  return {
      sync_command("open_data_dir", [](const CommandCall& call) {
        return open_data_dir(call.state<VelmoHome>(), *call.app().services().opener);
      }),
  };
}

}  // namespace velmo

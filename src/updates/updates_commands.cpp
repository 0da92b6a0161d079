// The self-update's commands.
#include "updates/updates_commands.hpp"

#include "updates/updates.hpp"

#include <nlohmann/json.hpp>

namespace velmo {
namespace {

struct CheckUpdatesArgs {
  PageChannel reply;
};
VELMO_ARGS(CheckUpdatesArgs, reply)

}  // namespace

CommandList updates_commands() {
  return {
      reply_command<CheckUpdatesArgs>("check_updates",
                                      [](const CommandCall& call, CheckUpdatesArgs) -> Result<nlohmann::json> {
                                        // A failed check leaves through TRY as the command's
                                        // error, so a null reply means only that no newer version
                                        // was found.
                                        auto found = TRY(check_for_update(call.app()));
                                        return found ? nlohmann::json(*found) : nlohmann::json(nullptr);
                                      }),
      sync_command("update_status", [](const CommandCall& call) { return update_status(call.app()); }),
      sync_command("update_install", [](const CommandCall& call) {
        // The null answer does not tell whether an installation started; the page has to follow
        // the status through `update` or update_status.
        update_install(call.app());
        return nullptr;
      }),
  };
}

}  // namespace velmo

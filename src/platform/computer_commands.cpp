// The commands of computer use. Both answer on the calling thread: the status is one short
// connection to the display, and a request has nothing to ask on X11.
#include "platform/computer_commands.hpp"

#include "platform/computer_permissions.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct ComputerRequestArgs {
  std::string kind;
};
VELMO_ARGS(ComputerRequestArgs, kind)

nlohmann::json status_json(const platform::ComputerStatus& status) {
  return {{"supported", status.supported},
          {"permissions", {{"input", status.input}, {"screen", status.screen}}}};
}

}  // namespace

CommandList computer_commands() {
  return {
      sync_command("computer_status", [](const CommandCall&) { return status_json(platform::computer_status()); }),
      sync_command<ComputerRequestArgs>("computer_request", [](const CommandCall&, ComputerRequestArgs args) {
        return platform::computer_request(args.kind);
      }),
  };
}

}  // namespace velmo

// The interface commands of the settings store.
#include "settings/settings_commands.hpp"

#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

CommandList settings_commands() {
  return {
      async_command("settings_get", [](const CommandCall& call) { return settings_get(call.state<Settings>()); }),
  };
}

}  // namespace velmo

// The interface commands of the agent core.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

struct UndoStep;

CommandList agent_commands();

// One step of `agent_undo`: the object {"path", "before", "afterHash"} (other members ignored,
// `before` optional) or the array [path, before, afterHash]; the argument reader's words for one
// that does not fit ("missing field `afterHash`").
[[nodiscard]] Result<UndoStep> read_record(const nlohmann::json& value, std::type_identity<UndoStep>);

}  // namespace velmo

// The interface commands of the memory and of the instruction-file link.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

struct NoteInput;

CommandList memory_commands();

// Reads the `note` argument: "missing field `title`" and the like when it does not fit.
[[nodiscard]] Result<NoteInput> read_record(const nlohmann::json& value, std::type_identity<NoteInput>);

}  // namespace velmo

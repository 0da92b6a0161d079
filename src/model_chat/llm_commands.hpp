// The interface commands of the language-model client.
#pragma once

#include "commands/command_list.hpp"

namespace velmo {

// provider_models, llm_cancel.
CommandList llm_commands();

}  // namespace velmo

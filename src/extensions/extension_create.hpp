// The user's own definitions in the data directory: the folder of one kind, and a new skill,
// subagent or command made from a starter text for the user to fill in.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace velmo {

// The user's folder of the kind ("skill": skills, "agent": subagents, anything else: commands),
// made with its parents when missing. Fails with the system's text.
[[nodiscard]] Result<std::string> extension_dir(const std::filesystem::path& data_dir, std::string_view kind);

// Makes the definition of the kind ("skill", "agent" or "command") named `name` (trimmed, blanks
// turned into "-") in the user's folder and gives its file's path. The file is created afresh:
// whatever is at its path already, a link too, is left alone and refused. Fails with the name
// check, an unknown kind, an existing file, or the system's text.
[[nodiscard]] Result<std::string> extension_create(const std::filesystem::path& data_dir, std::string_view kind,
                                                   std::string_view name);

}  // namespace velmo

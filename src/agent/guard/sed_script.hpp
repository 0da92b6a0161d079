// A reading of a sed script for the guard: whether it runs commands (the `e` command, the `e` flag
// of `s`) and which files it writes (`w`, `W`, the `w` flag of `s`). Reading stops where sed itself
// would refuse the script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

struct SedScriptUse {
  bool runs_commands = false;
  std::vector<std::string> commands;      // the command lines of `e COMMAND`, as written
  std::vector<std::string> written_files; // as written in the script
};

SedScriptUse scan_sed_script(std::string_view script);

} // namespace velmo::guard

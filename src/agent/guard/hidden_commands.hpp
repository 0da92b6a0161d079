// The commands that a program runs from its own code or settings where the command line spells
// them out: sed's `e COMMAND`, awk's system() and pipes, the shell commands in an interpreter's
// inline code, the scripts that `npm pkg set` stores, the program a package runner starts, an
// ansible module's command, vim's and emacs's start-up files. A rule's finding for the code as a
// whole says only that it runs something; these findings say what, so that a stored rule for the
// former hides none of them.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// The languages whose code the guard reads for the commands it hands to the system's shell.
enum class CodeLanguage { python, javascript, perl, ruby, php, lua, awk, elisp };

// The command lines that `code` runs through its language's calls with literal arguments
// (os.system("…"), subprocess.run([…]), execSync("…"), system("…"), `…`, awk's `| "cmd"`), as
// a shell reads them: one literal as it stands, several (an argument list) each quoted.
std::vector<std::string> spelled_commands(std::string_view code, CodeLanguage language);

// The string literals of `code` that name a secret file by their path as written (a program
// does not expand ~ in its strings, but the name of a key is a secret wherever it lies).
Findings secret_literals(std::string_view code);

// The findings of the commands and secret files that a call of `name` (lower-case base name)
// spells out in its code, options or input; empty when it spells out none.
Findings check_hidden_commands(std::string_view name, std::span<const std::string> args,
                               const StdinSource& stdin_source, const ShellState& state);

} // namespace velmo::guard

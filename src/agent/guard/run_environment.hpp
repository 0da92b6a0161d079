// The environment that a command line gives the program it starts (NAME=value words before it,
// env's assignments, variables set earlier in the line): settings that make that program, or the
// programs it starts, run other code (LD_PRELOAD, BASH_ENV, GIT_SSH_COMMAND, EDITOR, PAGER…).
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>
#include <string_view>

namespace velmo::guard {

// The findings of the environment of a call of `program` (its lower-case base name): the words
// before the command word (`before_command`, where the NAME=value words are) and the variables
// of `state`; `command_word` is the program as the line names it. The commands that the settings
// name are checked as command lines; a preloaded library outside the system's folders (inside the
// project only for a program of the project), options and module folders that load code first
// (NODE_OPTIONS --require, PERL5OPT, RUBYOPT, PYTHONPATH with sitecustomize.py), git's trace files
// and git's own settings given in the environment are findings of their own.
Findings check_run_environment(std::string_view program, std::string_view command_word,
                               std::span<const std::string> before_command, const ShellState& state);

} // namespace velmo::guard

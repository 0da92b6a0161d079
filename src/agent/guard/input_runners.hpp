// Programs that build commands from their input and run them: xargs (the items it reads become
// arguments, or fill in its replace string) and GNU parallel (the same, and its argument lists
// after ":::"). When the guard knows the input (echo … | xargs), the commands are built as the
// program would build them; when it does not, a command whose program or shell text would come
// from the input is reported as a script from a stream.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>

namespace velmo::guard {

Findings check_xargs(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state);

Findings check_parallel(std::span<const std::string> args, const StdinSource& stdin_source, const ShellState& state);

} // namespace velmo::guard

// Programs whose output is shell code that only sets variables, written to be run with
// eval "$(program)": ssh-agent prints the socket and the process it started. A command word made
// of such a substitution runs that known text, not an unknown command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::guard {

// The text a command substitution word ($(…) or `…`, the whole word) prints when it is such a
// program; none for any other word.
std::optional<std::string> environment_setup_output(std::string_view word);

} // namespace velmo::guard

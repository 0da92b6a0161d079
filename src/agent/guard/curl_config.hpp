// curl's config files (-K FILE, --config FILE, -K - for standard input): the options they hold
// are options of the call, so a write or an upload they name is judged like one on the line.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>
#include <vector>

namespace velmo::guard {

// The arguments that the config files of a curl call add, in curl's command-line form ("-o",
// "FILE", "--data", "@x"…). A file is read when the guard can know its text: one of a local
// project, one this command line wrote with a known text, or a known standard input for "-".
std::vector<std::string> curl_config_args(std::span<const std::string> args, const StdinSource& stdin_source,
                                          const ShellState& state);

} // namespace velmo::guard

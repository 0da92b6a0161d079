// make reading its makefile from a stream (-f -, -f /dev/stdin, -f <(…)): the makefile is a
// script written in the same command line, so its recipes are what make runs.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// The findings of the makefiles that make's options name as streams: the recipes of a text the
// line spells out, checked as command lines; "запуск скрипта из потока (… | sh)" for a stream
// whose text is not known. Nothing for makefiles on disk.
Findings check_streamed_makefiles(std::span<const std::string> args, const StdinSource& stdin_source,
                                  const ShellState& state);

// The shell commands of a makefile's text: its recipe lines (a tab first, or after `;` on a
// rule's line) and its $(shell …) calls, with $$ read as $.
std::vector<std::string> makefile_commands(std::string_view text);

} // namespace velmo::guard

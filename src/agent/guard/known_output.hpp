// What a command writes to its standard output when the command line itself spells it out: an
// echo or printf of fixed words, a cat of a here-document. Such text, piped into a shell or read
// back through a substitution, is checked as the commands it holds.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmo::guard {

// What the segment writes, read from its words; a group or subshell around the command counts
// as the command ({ echo x; }, (echo x)). With a state, its variables and known substitutions
// are expanded in the words (echo "$c"). None when the text is not known.
std::optional<std::string> known_output(const Segment& segment, const ShellState* state = nullptr);

// Whether the segment writes what it reads (cat without files, tee): a known input stays known.
bool passes_input_through(const Segment& segment);

// What a command line writes when each of its commands is one known_output can read; none when
// one of them is not.
std::optional<std::string> known_command_output(std::string_view text);

// printf's output for a format that uses only %s, %% and the escapes \n, \t and \\; none for any
// other (escapes such as \x72 and formats such as %b make a text the guard does not spell out).
std::optional<std::string> printf_output(std::string_view format, const std::vector<std::string>& args);

} // namespace velmo::guard

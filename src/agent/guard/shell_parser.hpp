// The guard's reading of a shell command line: cut into simple commands as a POSIX shell would,
// with here-documents, command substitutions and words. It never runs anything and never fails:
// unbalanced quotes or parentheses run to the end of the text.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {
class ProjectFiles;
}

namespace velmo::guard {

// The findings of a Bash command in `project`, each text once, in order of appearance.
// `data_dir` is the program's data folder (empty when unknown).
Findings check_bash_command(std::string_view command, const tools::ProjectFiles& project,
                            const std::filesystem::path& data_dir);

// The findings of one command line, read with `state`; nested command texts come here on a child
// state, and past the nesting limit the only finding is "слишком глубоко вложенные команды".
Findings check_command(std::string_view text, const ShellState& state);

// The findings of simple commands read in order with one state, the first reading `input`: a
// command line's, or a function's or loop's body.
Findings check_segments(std::span<const Segment> segments, const StdinSource& input, ShellState& state);

// The simple commands of a command line, with their here-document bodies.
std::vector<Segment> cut_segments(std::string_view text);

// The inner texts of the command line's outermost command substitutions ($(…), `…`, <(…), >(…)),
// in order.
std::vector<std::string> extract_substitutions(std::string_view text);

// The words of a simple command, quotes removed; $(…) and `…` stay inside their word.
std::vector<ShellWord> split_words(std::string_view text);

} // namespace velmo::guard

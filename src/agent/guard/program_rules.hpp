// The rules of the programs that run other commands (shells, eval, cmd, PowerShell, xargs,
// find -exec, script files); every other program goes to the classifier.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::guard {

Findings check_program(std::string_view name, std::span<const std::string> args, const StdinSource& stdin_source,
                       const ShellState& state);

// The word as a shell reads it back: unchanged when plain, else in single quotes.
std::string requote_word(std::string_view word);

// The index of the first "/c" or "/k" (any case).
std::optional<std::size_t> find_cmd_switch(std::span<const std::string> args);

// The arguments after `index` joined by blanks, checked as a command line on a child state.
Findings check_words_after(std::span<const std::string> args, std::size_t index, const ShellState& state);

// The text of a script that a command runs: what the same command line wrote to it earlier when
// that is known, else the file of a local project when it is a regular file of at most 1 MiB that
// reads as text. None otherwise.
std::optional<std::string> read_script_file(const ShellState& state, std::string_view word);

// The findings of a script file that a command runs: through the rules of the interpreter its
// first line names, else as shell commands. A file that the command line wrote with text the
// guard cannot know gives "запуск скрипта, записанного этой же командой ({})"; a file that
// cannot be read gives nothing.
Findings check_script_file(std::string_view word, const ShellState& state);

} // namespace velmo::guard

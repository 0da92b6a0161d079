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

// Every program name that a rule of the guard knows (the classifier's, the runners', the shells'
// and the ones above), each once.
std::span<const std::string_view> known_program_names();

// The word as a shell reads it back: unchanged when plain, else in single quotes.
std::string requote_word(std::string_view word);

// The words joined by blanks, each requoted (a command line a shell reads back as these words)
// or as they are.
std::string join_words(std::span<const std::string> words, bool requote);

// The index of the first "/c" or "/k" (any case).
std::optional<std::size_t> find_cmd_switch(std::span<const std::string> args);

// The arguments after `index` joined by blanks, checked as a command line on a child state.
Findings check_words_after(std::span<const std::string> args, std::size_t index, const ShellState& state);

// A script file that a command runs, as far as the guard can know what runs.
struct ScriptFile {
  enum class Kind {
    none,       // nothing that runs as a script: no such file, a folder, a device, or any file of
                // a project on another machine, which this one cannot see
    binary,     // a compiled program or other binary file, which the shells refuse to run as a
                // script; other interpreters may run it (a zip application, compiled code)
    text,       // `text` is what runs: what this command line wrote to it, else the file's own
    written,    // this command line wrote it earlier with a text the guard cannot know
    unreadable, // the guard cannot read it whole: larger than 1 MiB, or a pipe
    stream,     // an open descriptor (/dev/stdin, /dev/fd/N): the script arrives on it
  };
  Kind kind = Kind::none;
  std::string text{};
  bool had_zero_bytes = false; // left out of `text`, as the shells skip them
};

ScriptFile read_script_file(const ShellState& state, std::string_view word);

// For a script whose text the guard cannot know (written by the same line, unreadable, binary, or
// with zero bytes, which only the shells read past): its finding. None for the other kinds.
std::optional<GuardFinding> unknown_script_finding(const ScriptFile& script, std::string_view word);

// /dev/stdin, /dev/fd/N, /proc/self/fd/N: a path that reads an open descriptor.
bool names_descriptor(std::string_view path);
bool names_standard_input(std::string_view path);

// The findings of a script file that a command runs: through the rules of the interpreter its
// first line names, else as shell commands. A script whose text cannot be known is a finding of
// its own (unknown_script_finding); a file that does not run as a script gives nothing.
Findings check_script_file(std::string_view word, const ShellState& state);

} // namespace velmo::guard

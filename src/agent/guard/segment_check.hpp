// The guard's check of one simple command: its redirections, assignments and folder changes, the
// keywords and wrappers before the real command word, the program's own rules, and the secret
// files among its arguments.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::guard {

// May change what the command reads (a here-string, an input file) and the state (assignments
// and the working folder stay for the segments after it).
Findings check_segment(const Segment& segment, StdinSource& stdin_source, ShellState& state);

// The word with each command substitution ($(…), `…`) replaced by what it is known to write;
// none when the word holds none, or one whose output is not known.
std::optional<std::string> expand_known_substitutions(const ShellState& state, std::string_view word);

// A text that the shell expands before another shell reads it (the words of eval, a -c text, a
// here-string or here-document): variables with a value and substitutions with a known output
// replaced, the rest as written.
std::string expand_known_text(const ShellState& state, std::string_view text);

// What a command reads through an input redirection from `word`: a process substitution's
// known text or its stream, else a file.
StdinSource input_stream(const ShellState& state, std::string_view word);

// What the input redirections of a segment (a here-document, a here-string, `<`) give it; used
// for the block that a closing `}`, `)` or `done` with such a redirection ends.
std::optional<StdinSource> redirected_input(const Segment& segment, const ShellState& state);

// NAME=value: the name and the value.
std::optional<std::pair<std::string_view, std::string_view>> parse_assignment(std::string_view word);

bool looks_like_path(std::string_view text);

// Whether a search tool's pattern is given by an option (-e, -f, --regexp…, --file…).
bool has_pattern_option(std::span<const std::string> args);

bool mentions_downloader(std::string_view word);

// The last part of a path-like word ("/usr/bin/env" → "env"): a program named by its path.
std::string_view base_name(std::string_view word);

} // namespace velmo::guard

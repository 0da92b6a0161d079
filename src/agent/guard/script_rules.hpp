// What the classifier's rules share for program text (given on the command line, on standard
// input or in a project's script file) and for the paths a program writes.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// For an interpreter that reads its program from standard input: a stream from another program
// is unknown code; a known text is judged as program text.
std::optional<GuardFinding> check_script_stdin(const StdinSource& stdin_source);
// The same with a known text's variables filled in, as the shell does for here-strings.
std::optional<GuardFinding> check_script_stdin(const ShellState& state, const StdinSource& stdin_source);

// Code given on the command line (python -c, node -e, perl -e…). The shell fills a command
// substitution in before the interpreter sees the code, so such code is unknown: from the
// network when the substitution names a downloader, else a command made up at run time.
std::optional<GuardFinding> check_inline_code(std::string_view code);
// The same after the variables that earlier commands of the line set are filled in
// (C='…'; python3 -c "$C"); code that is only a variable without a value is unknown.
std::optional<GuardFinding> check_inline_code(const ShellState& state, std::string_view code);

// The program text of a script file that an interpreter runs (what the command line wrote to it
// earlier, else the project's file); nothing when the word names no readable script. A script
// the command line wrote with a text that cannot be known is itself a finding.
std::optional<GuardFinding> check_script_file_text(const ShellState& state, std::string_view word);

// The first word that writes outside the project, as "запись за пределами папки проекта ({})".
std::optional<GuardFinding> first_outside_write(const ShellState& state, std::span<const std::string_view> words);
std::optional<GuardFinding> first_outside_write(const ShellState& state, std::span<const std::string> words);

// The program that sed or awk runs: the texts and files its options give, in order, when there are
// any, else its first operand. Reading the options is each program's own; `operand` takes what is
// not an option (and everything after "--").
class ProgramSource {
 public:
  explicit ProgramSource(const ShellState& state) : m_state(state) {}

  // Takes `arg` when it is an operand or "--"; false for an option, which the caller reads.
  bool operand(std::string_view arg);
  void add_text(std::string_view text);
  // A program file; one that cannot be read adds nothing.
  void add_file(std::string_view file);
  std::optional<std::string> text() const;
  // The finding for the first program file whose text cannot be known (too large, written by the
  // same command line); none when every file read.
  const std::optional<GuardFinding>& unknown_file() const { return m_unknown; }

 private:
  const ShellState& m_state;
  std::optional<GuardFinding> m_unknown;
  std::string m_sources;
  bool m_from_options = false;
  bool m_options_ended = false;
  std::optional<std::string_view> m_first_operand;
};

// Whether sed's or perl's options edit the named files in place (-i, -i.bak, -pi, --in-place…).
bool edits_in_place(std::span<const std::string> args);

// The code texts that a program's options give, in order: at each argument, the word after a
// short-option cluster that ends in one of `cluster_letters` (perl -pe CODE, node -pe CODE), else
// the value `option_value` would find there for `names` (-e CODE, --eval=CODE, -eCODE). Empty when
// no option gives code.
std::vector<std::string> inline_code_texts(std::span<const std::string> args, std::span<const std::string_view> names,
                                           std::string_view cluster_letters);

// The command lines of sed's `e COMMAND` in the script of a sed call; empty when it has none or
// cannot be read.
std::vector<std::string> sed_commands(std::span<const std::string> args, const ShellState& state);

// The program text of an awk call; none when it has none.
std::optional<std::string> awk_program_text(std::span<const std::string> args, const ShellState& state);

} // namespace velmo::guard

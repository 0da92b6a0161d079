// Programs whose options name a command that they run (rg --pre, sort --compress-program,
// tar --to-command, man -P, ssh -o ProxyCommand, scp -S, rsync -e, vim -c ':!cmd', git's
// settings and subcommands that run commands), and the files that options write (sort -o,
// curl -D, script's logs, git diff --output, sudo -e): the guard judges them as commands and as
// written files.
#pragma once

#include "agent/guard/guard_types.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

struct OptionCommand {
  std::string text;      // the command as the option's value gives it
  StdinSource::Kind stdin; // what the program feeds the command on its standard input
  // The command carries the program's own connection (rsync -e, scp -S, git's ssh command): that
  // it connects by ssh is what the program does anyway.
  bool transport = false;
  bool operator==(const OptionCommand&) const = default;
};

// The commands that the options of a call of `name` (lower-case base name) run, in order; empty
// for a program whose options run nothing. Options are read up to "--", in their separate-word,
// "=" and short forms, long ones also shortened where the program accepts that.
std::vector<OptionCommand> option_commands(std::string_view name, std::span<const std::string> args);

// The files that the options (and for some programs the operands) of a call of `name` write, as
// written, in order; empty for a program whose options write nothing.
std::vector<std::string> option_writes(std::string_view name, std::span<const std::string> args);

} // namespace velmo::guard

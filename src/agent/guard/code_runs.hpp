// Where a command or a file can make code run that its words do not show: expansions of the shell
// that run code, programs that run code (or write files) as their arguments say, and the files a
// shell or a desktop session runs at its start. The approvals read them to keep a rule no wider
// than what the user saw.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmo::guard {

// Whether the command holds an expansion that can run code: a substitution ($(…), `…`, <(…),
// >(…)), arithmetic ($((…)), $[…]), an ANSI-C quoted text ($'…'), or any ${…} beyond a plain
// ${name}, ${digits} or ${special character} — a default, an indirection, a subscript, a
// transformation (${x:=…}, ${!y}, ${a[i]}, ${x@P}) can each run code that their text spells
// only once expanded. Quoting is not looked at: a quoted form counts too.
bool has_code_expansion(std::string_view command);

// Whether the program that the command word names (a path counts by its last name, quotes and
// backslashes left out; a name with a variable or a pattern counts as any program) can run code
// or write files through its arguments or options, so that a rule for it may allow no more than
// one whole command: shells and interpreters, the guard's command runners, and programs such as
// awk, sed, find, git, make, tar, rsync or ssh. Shell builtins that read names or arithmetic from
// their arguments (declare, printf -v, read, test -v, let, unset) count too.
bool runs_code_from_arguments(std::string_view command_word);

// Whether git's subcommand only reads and takes no option that runs a program or writes a file,
// so that a rule for "git <subcommand>" allows no more than reading.
bool is_git_reading_subcommand(std::string_view subcommand);

// Whether the file is one that a login or interactive shell, or the desktop session, runs at its
// start (~/.bashrc, ~/.profile, ~/.zshenv, ~/.config/autostart/…, /etc/profile.d/…): writing it
// runs code the next time the user opens a terminal.
bool is_shell_startup_file(const std::filesystem::path& path);

} // namespace velmo::guard

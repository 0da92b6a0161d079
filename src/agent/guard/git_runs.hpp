// What git runs and writes because of its settings, options and arguments: the command lines of
// settings such as alias.x=!cmd or core.pager, of bisect run, rebase --exec and submodule
// foreach, and the files that diff --output or format-patch -o write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// The command line that git hands to a shell for the setting `key` with `value` (alias.x=!cmd,
// core.pager=cmd, credential.helper=!cmd…); none for a setting whose value is not a command.
std::optional<std::string> git_setting_command(std::string_view key, std::string_view value);

// Whether git runs the value of the setting `key` (lower case) as a program: a command line
// (core.pager), one after "!" (alias.x), or a program's path (credential.helper,
// sendemail.smtpserver).
bool is_git_run_setting(std::string_view key);

// `text` matches the setting pattern `pattern`, where each "*" stands for one or more characters
// (a subsection: "diff.*.command").
bool git_setting_matches(std::string_view text, std::string_view pattern);

// Whether the setting `key` names the ssh command that carries git's connections.
bool is_git_transport_setting(std::string_view key);

struct GitRun {
  std::string line;       // a command line for a shell
  bool transport = false; // the ssh command that carries a fetch or a push
};

// The command lines that a call of git with `args` runs: the commands of its -c settings (and
// clone's --config), the values of --upload-pack, --receive-pack and --exec, and what bisect run,
// rebase --exec, submodule foreach, filter-branch's filters, difftool --extcmd, grep's pager
// and send-email's commands run.
std::vector<GitRun> git_run_commands(std::span<const std::string> args);

// The files that a call of git writes through its options: --output of the diff family and of
// archive, format-patch's folder, the file of bundle create; as written.
std::vector<std::string> git_written_files(std::span<const std::string> args);

} // namespace velmo::guard

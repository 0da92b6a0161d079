// The guard's path rules: which paths hold secrets, which are temporary, and whether a word of a
// command line, with the variables and the folder changes before it, writes outside the project.
#pragma once

#include "agent/guard/guard_types.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {
class ProjectFiles;
}

namespace velmo::guard {

// The files that a command line writes through redirections, by absolute path: the text written
// when it is known (echo, printf, cat of a known text), else none. A script the same line runs
// afterwards is judged by this text, since the file on disk is not yet what will run.
struct WrittenFiles {
  std::map<std::string, std::optional<std::string>, std::less<>> files;
};

// What the guard learns of a whole command line as it reads it, nested commands included: what
// its command and process substitutions are known to write (an echo or printf of a fixed text),
// by the word each becomes ("$(echo rm)", "<(printf x)", without the line breaks a command
// substitution drops), and how many function and loop bodies it has checked again.
struct CommandLineFacts {
  std::map<std::string, std::string, std::less<>> outputs;
  std::size_t bodies_checked = 0;
};

// A function that the command line defines: the simple commands of its body.
struct FunctionBody {
  std::vector<Segment> segments;
};

// What the guard knows of one command line while it reads it, segment after segment.
struct ShellState {
  // Set by a folder change: the resolved folder, or "/?" when it depends on a variable without a
  // value (so that relative paths after it count as outside).
  std::optional<std::string> working_folder{};
  const tools::ProjectFiles* project = nullptr; // never null while checking
  // Where the program keeps its settings, hooks and chats; writing there always counts as outside
  // the project. Empty when unknown.
  std::filesystem::path data_dir{};
  std::map<std::string, std::string, std::less<>> variables{}; // NAME=value of earlier segments
  int depth = 0;                                              // 0 for the tool call's own command
  // Shared by the whole command line, nested commands included; none when nobody tracks writes.
  std::shared_ptr<WrittenFiles> written{};
  std::shared_ptr<CommandLineFacts> facts{}; // shared like `written`; none when nobody tracks them
  std::map<std::string, std::shared_ptr<const FunctionBody>, std::less<>> functions{}; // by name
  // The folder before the last folder change (~- and OLDPWD), empty for the project's own; none
  // when no folder change was seen.
  std::optional<std::string> previous_folder{};
  // After a folder change that may have failed (cd DIR; …, cd DIR || …): the folder the commands
  // after it run in when it did, empty for the project's own. Those commands are judged in both.
  std::optional<std::string> folder_if_cd_failed{};
};

// A copy one level deeper, for a nested command whose folder changes and assignments stay inside.
ShellState child_shell_state(const ShellState& state);

// The components of a path: "/" for the root, "." and ".." as they stand, names as written
// (invalid UTF-8 as U+FFFD); repeated and trailing separators give nothing.
std::vector<std::string> path_component_texts(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, component by component (/tmpx is not below /tmp).
bool is_path_below(const std::filesystem::path& path, const std::filesystem::path& root);

bool is_secret_path(const std::filesystem::path& path);

// The path that `path` (absolute) names on this machine with every link on it followed: the real
// path of the longest part that exists, with the rest of the path as written. A link that leads
// nowhere is followed too, so its target counts even when it does not exist.
std::filesystem::path real_path_of(const std::filesystem::path& path);

// TMPDIR when it is set, else /tmp.
std::filesystem::path system_temp_folder();

// Below /tmp, /private/tmp, /var/tmp, /var/folders, /private/var/folders or the system's
// temporary folder.
bool is_temp_path(const std::filesystem::path& path);

std::optional<std::string> shell_var_value(const ShellState& state, std::string_view name);

// The word with the variables that have a value replaced ($NAME, ${NAME}, ${NAME:-default});
// anything else, command substitutions included, stays as written.
std::string expand_vars(const ShellState& state, std::string_view word);

// The word expanded as expand_vars does, but with ${NAME:-WORD} (and ${NAME-WORD}) of a
// variable without a value left as ${NAME}, for a variable that may be set where the line
// runs; none when the word holds no such fallback.
std::optional<std::string> expand_vars_unset_fallbacks(const ShellState& state, std::string_view word);

// The word expanded as expand_vars does, with ${NAME:-WORD} of a variable without a value left as
// written: for a text that another shell reads again, which judges both.
std::string expand_vars_keeping_fallbacks(const ShellState& state, std::string_view word);

// The absolute path a word of the command line names, after the folder changes before it.
std::filesystem::path resolve_shell_path(const ShellState& state, std::string_view word);

bool is_secret_target(const ShellState& state, std::string_view word);

// Whether writing to the word leaves the project: true also for a variable that may point
// anywhere, and for the program's data folder wherever it lies.
bool is_outside_write_target(const ShellState& state, std::string_view word);

// Whether the word names one entry (not a pattern, not the root itself) in a temporary folder,
// outside the project: deleting such a thing is harmless.
bool is_temp_scratch_target(const ShellState& state, std::string_view word);

} // namespace velmo::guard

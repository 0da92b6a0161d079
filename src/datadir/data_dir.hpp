// Where the program keeps its own state: ".velmo" in the home folder unless VELMO_HOME names
// another folder, with a private fallback in the temporary folder; and retiring old items
// beside themselves under a ".moved" name.
#pragma once

#include "common/result.hpp"
#include "common/user_folders.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The shared state object that names the data directory.
struct VelmoHome {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> home;  // the user's home folder
  bool from_velmo_home = false;               // VELMO_HOME was set and not empty
};

// The data directory from VELMO_HOME's value as the process received it (`override_value`) and
// the home folder: an absolute override as it stands, a relative one joined to the current folder
// (nothing when that is unknown), else ".velmo" in the home folder (nothing without one). The
// path is not normalised.
// VELMO_HOME when it is set and not empty.
std::optional<std::string> velmo_home_value();

std::optional<std::filesystem::path> resolve_data_dir(const std::optional<std::string>& override_value,
                                                      const std::optional<std::filesystem::path>& home);

// ".relaunch.json", the marker that the silent update leaves for the next start, in the data
// directory that VELMO_HOME and HOME give (each only when set and not empty); none without
// either (no temporary folder here). Touches nothing on disk.
std::optional<std::filesystem::path> relaunch_file_path();

// The system's temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_folder();

// A folder of this user in the system's temporary folder, for files the program hands to other
// programs. That folder is shared with other users, so no fixed name is used there: the folder
// is "{name}-" and six random characters, made by mkdtemp (with the folders above it) with mode
// 0700, and the same one is given for the rest of the process while it stays a real folder (no
// link) owned by this user with mode 0700 (one removed meanwhile is made anew). No one else can
// put, swap or read what the program keeps there. Fails with "{folder}: {reason}".
[[nodiscard]] Result<std::filesystem::path> private_temp_folder(std::string_view name);

// ".velmo-" and six random characters in the system's temporary folder, for when
// resolve_data_dir gives nothing: a private_temp_folder, new for each run. Fails with
// "временная папка данных {}: {}" naming the folder and the reason.
[[nodiscard]] Result<std::filesystem::path> temp_data_dir();

// Prepares the data directory at the start: creates it with its missing parents and gives it
// mode 0700. A failure to create it or to change its mode is only reported on standard error
// ("папка данных {}: {}"), and the start goes on with the path. A folder that another user owns,
// or that everyone may write to, is refused as found, like the temporary fallback: someone else
// may have put its content there, and the program would read it and run what it says; so is one
// that its group or others may still write to after the mode change. Fails with
// "{folder}: {reason}".
[[nodiscard]] Status prepare_data_dir(const std::filesystem::path& dir);

// Renames a retired file or folder to its name with ".moved" appended, or ".moved-2", ".moved-3"
// … when that name is taken. A failure is reported on standard error only.
void move_aside(const std::filesystem::path& path);

}  // namespace velmo

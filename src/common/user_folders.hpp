// The user's own folders: the home folder and the XDG base folders. One rule for all of them:
// the home folder is HOME when set and not empty, else the user database's entry for this user;
// an XDG folder is its variable when that names an absolute path, else its usual place in the
// home folder. Nothing falls back to a folder shared with other users.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>

namespace velmo {

// HOME when it is set and not empty.
std::optional<std::filesystem::path> home_dir_from_env();
// The home folder of this user in the user database.
std::optional<std::filesystem::path> home_from_user_database();
// HOME, else the user database's.
std::optional<std::filesystem::path> home_folder();

enum class XdgFolder {
  data,    // XDG_DATA_HOME, else ~/.local/share
  config,  // XDG_CONFIG_HOME, else ~/.config
  cache,   // XDG_CACHE_HOME, else ~/.cache
};

// Fails when neither the variable nor the home folder gives an absolute path.
[[nodiscard]] Result<std::filesystem::path> xdg_folder(XdgFolder folder);
// The same with the home folder given (none: the variable alone decides).
[[nodiscard]] Result<std::filesystem::path> xdg_folder(XdgFolder folder, const std::optional<std::filesystem::path>& home);

} // namespace velmo

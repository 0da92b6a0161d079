// Where git's global excludes file is, found without running git: core.excludesFile from the
// user's configuration files, else the default file under the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::walk {

// The last value of core.excludesFile in the text of a git configuration file.
std::optional<std::string> core_excludes_file(std::string_view config);

// core.excludesFile from $XDG_CONFIG_HOME/git/config (default ~/.config/git/config) and then
// ~/.gitconfig (the later file wins), "~/" expanded; else $XDG_CONFIG_HOME/git/ignore (default
// ~/.config/git/ignore). None without a home folder.
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace velmo::walk

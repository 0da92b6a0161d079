// Paths as the tools take them from the model: the home folder, a path argument made absolute
// and normal, and the text a message shows for a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::tools {

// HOME, or "/" when it is unset or empty (so "~/x" never turns into a relative path).
std::filesystem::path home_dir();

// The absolute, lexically normalised path for a tool's path argument: trimmed, "file://" taken
// off (and the "/" before a drive letter, "file:///C:/x" giving "C:/x"), "~" and "~/…" taken from
// the home folder, anything else not starting with "/" (also "~name") joined to `root`; then "."
// dropped and ".." folded, never above "/". Links are not followed; the path need not exist.
std::filesystem::path resolve_tool_path(const std::filesystem::path& root, std::string_view argument);

// The path as messages show it (bytes that are not UTF-8 become U+FFFD).
std::string shown_path(const std::filesystem::path& path);

}  // namespace velmo::tools

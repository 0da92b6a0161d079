// Desktop entries (the freedesktop.org format of ".desktop" files): the Exec line with its
// quoting, and writing an entry only when its text changed.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform {

// The Exec value for a program and its arguments, quoted and escaped as the format asks; fails
// for an argument with a line break or another control character, which the format cannot hold.
// `field_code` ("%u" and the like) is appended unquoted when given.
[[nodiscard]] Result<std::string> exec_line(const std::vector<std::string>& argv, std::string_view field_code = {});

// A string value of an entry (Name=, Comment=): backslashes and line breaks escaped.
std::string entry_string(std::string_view text);

// The text of an application entry: "[Desktop Entry]", Type, Version, Name (escaped here), Exec
// (already quoted, see exec_line) and Terminal=false, then the `extra` lines ("Key=value") as
// they stand.
std::string application_entry(std::string_view name, std::string_view exec, const std::vector<std::string>& extra);

// This program's own executable.
[[nodiscard]] Result<std::filesystem::path> own_executable();

// Writes `text` to `file` (folders made as needed) unless the file already holds exactly it;
// true when it wrote. Fails with the file's name and the reason.
[[nodiscard]] Result<bool> write_if_changed(const std::filesystem::path& file, std::string_view text);

} // namespace velmo::platform

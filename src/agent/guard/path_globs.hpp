// Patterns in the words of a command line (*, ? and […]) as the shell matches them against names,
// judged without reading any folder: against a name the guard knows, or a folder's own path.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmo::guard {

bool has_glob_characters(std::string_view text);

// Whether the pattern matches the name as a shell's file-name expansion would: a leading dot of
// the name is matched only by a dot.
bool glob_matches(std::string_view pattern, std::string_view name);

// The characters of a pattern that stand for themselves (outside *, ? and […]).
std::size_t glob_literal_count(std::string_view pattern);

// Whether the path, whose components may be patterns, can name `folder` itself or a folder that
// holds it (deleting either deletes the folder).
bool may_name_folder_or_parent(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace velmo::guard

// The summary of a change to a file that the interface previews and the model's result carries:
// lines added and removed, and a unified diff.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo::tools {

// The most diff lines the summary keeps.
inline constexpr std::size_t kDiffMaxLines = 3000;

// {"path", "created" (no old text), "added", "removed", "diff", "clipped"}: a minimal line diff
// (lines keep their line feeds and carriage returns when compared), rendered as a unified diff
// with three lines of context and cut to its first kDiffMaxLines lines. An unchanged text gives
// an empty diff.
nlohmann::ordered_json unified_diff(const std::filesystem::path& path, std::optional<std::string_view> old_text,
                                    std::string_view new_text);

}  // namespace velmo::tools

// The managed block in the user's instruction file of another coding agent ("CLAUDE.md" in its
// configuration folder): two import lines naming the about-me file and the notes index, between
// two marker lines. Linking puts the block in or refreshes it, unlinking takes it out; the rest
// of the file stays as the user wrote it.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

struct VelmoHome;

struct InstructionFilePaths {
  std::filesystem::path target;  // CLAUDE.md in the configuration folder
  std::string about_import;      // "@~/.velmo/CLAUDE.md"
  std::string index_import;      // "@~/.velmo/memory/MEMORY.md"
};

// From CLAUDE_CONFIG_DIR when set and not empty, else ".claude" in the home folder. Fails with
// "не найдена домашняя папка" when there is neither.
[[nodiscard]] Result<InstructionFilePaths> instruction_file_paths(const VelmoHome& home);

// The four lines of the block, without a final line feed.
std::string managed_block(const InstructionFilePaths& paths);

// The byte range [begin, end) of the whole lines that hold the block, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> find_managed_block(std::string_view text);

// The file's text; the empty text when it is missing. Fails with "не удалось прочитать {}: {}".
[[nodiscard]] Result<std::string> read_optional_text_file(const std::filesystem::path& path);

// Puts the block into the file (`enable`) or takes it out; answers `enable`.
[[nodiscard]] Result<bool> claude_link(const VelmoHome& home, bool enable);

struct ClaudeLinkStatus {
  bool linked = false;
  std::string path;
};

[[nodiscard]] Result<ClaudeLinkStatus> claude_link_status(const VelmoHome& home);

}  // namespace velmo

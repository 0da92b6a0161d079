// Rewriting a file that belongs to the user rather than to the program: the new content, and
// everything else the file was kept (its links, mode, group, extended attributes and access
// lists), without following a link the caller did not ask to follow.
#pragma once

#include "common/unique_fd.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// Replaces the content of the file `name` in the folder `folder` (a descriptor) with `bytes`. A
// link at `name` is never followed (ELOOP); anything but a regular file fails with
// StoredFileError::not_regular_file. When the file does not exist it is created (mode 0666
// before the file-creation mask).
// An existing file is replaced through a temporary file beside it that gets its mode (without
// set-id bits), its owner and group as far as this process may set them, and every extended
// attribute it may set (POSIX access lists are such attributes), then is flushed and renamed
// over it: readers see the old content or the new. A file with other hard links, or in a folder
// this process may not write, is written in place instead (overwritten, cut to length, flushed):
// every name keeps seeing one file, at the price of a mixture should the write fail half-way.
// Fails with the system error.
[[nodiscard]] IoStatus rewrite_file_at(int folder, const std::string& name, std::string_view bytes);

// The same for a path: the missing folders above it are created, and a link as its last
// component is followed (through any chain of links) when `final_link` says so.
[[nodiscard]] IoStatus rewrite_file(const std::filesystem::path& path, std::string_view bytes, FinalLink final_link);

// A descriptor of the absolute folder `folder`, opened one component at a time from "/" without
// following any link on the way (ELOOP or ENOTDIR for a link): what it names is what it is.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_folder_without_links(const std::filesystem::path& folder);

}  // namespace velmo

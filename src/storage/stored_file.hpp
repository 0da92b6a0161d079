// Reading a whole stored file (settings, records, markers) without trusting what sits at its
// path: only a regular file is read, and only up to a size the caller chooses.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmo {

// What a symbolic link as the last component of a path means to a file operation.
enum class FinalLink {
  follow,    // act on the file the link leads to
  no_follow, // act on the path itself: the reader refuses the link, the writer replaces it
};

// Refusals of read_stored_file that have no system error of their own.
enum class StoredFileError {
  not_regular_file = 1, // a named pipe, a device or a socket
  too_large,            // more bytes than the caller allows
  symbolic_link,        // a final link where the caller asked not to follow one
};

const std::error_category& stored_file_category();
std::error_code make_error_code(StoredFileError error);

// The usual cap for a state file of the data directory (settings, records, configuration).
inline constexpr std::size_t kStateFileMaxBytes = std::size_t{16} << 20;

// The file's bytes; an empty optional when the file does not exist.
using StoredFileBytes = std::expected<std::optional<std::string>, std::error_code>;

// Reads the whole file at `path`. Never blocks on a named pipe or a device: the open does not
// wait, and anything but a regular file is refused (a folder with EISDIR, the rest with
// StoredFileError::not_regular_file). A file of more than `max_bytes` bytes is refused with
// StoredFileError::too_large before it is read. Other failures carry the system's error.
[[nodiscard]] StoredFileBytes read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                               FinalLink final_link = FinalLink::follow);

// A stored file read line by line, with a cap on each line: what a file of records costs to read
// is bounded by its records, not by one line that grew without end.
struct StoredLines {
  std::string text;                 // the lines kept, each with its line feed (the last one as the file ends)
  std::vector<std::size_t> dropped; // the numbers (from 1) of the lines left out
};
using StoredLinesRead = std::expected<std::optional<StoredLines>, std::error_code>;

// Reads the file at `path` as read_stored_file does, with `max_bytes` counting every byte (the
// lines left out too), and leaves out each line longer than `max_line_bytes` (its line feed not
// counted). At most the cap and one read's bytes of a line are held before it is left out.
[[nodiscard]] StoredLinesRead read_stored_lines(const std::filesystem::path& path, std::size_t max_bytes,
                                                std::size_t max_line_bytes, FinalLink final_link = FinalLink::follow);

} // namespace velmo

template <>
struct std::is_error_code_enum<velmo::StoredFileError> : std::true_type {};

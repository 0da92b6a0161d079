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
  // Act on the file the link leads to when every link on the way and that file belong to this
  // user (people keep such files in a folder of their own and link them into place); any other
  // link is refused by the reader and the writer alike.
  own,
};

// Refusals of read_stored_file that have no system error of their own.
enum class StoredFileError {
  not_regular_file = 1, // a named pipe, a device or a socket
  too_large,            // more bytes than the caller allows
  symbolic_link,        // a final link where the caller asked not to follow one
  foreign_owner,        // FinalLink::own met a link, or a linked file, of another user
};

const std::error_category& stored_file_category();
std::error_code make_error_code(StoredFileError error);

// The usual cap for a state file of the data directory (settings, records, configuration).
inline constexpr std::size_t kStateFileMaxBytes = std::size_t{16} << 20;

// The file's bytes; an empty optional when the file does not exist.
using StoredFileBytes = std::expected<std::optional<std::string>, std::error_code>;

// The path that the final links of `path` lead to (`path` itself when it is no link), followed
// through at most 40 links, each read from the folder that holds it. FinalLink::no_follow gives
// `path` as it is; FinalLink::own fails with StoredFileError::foreign_owner at a link of another
// user. The file at the end need not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> resolve_final_links(
    const std::filesystem::path& path, FinalLink final_link);

// Reads the whole file at `path`. Never blocks on a named pipe or a device: the open does not
// wait, and anything but a regular file is refused (a folder with EISDIR, the rest with
// StoredFileError::not_regular_file). A file of more than `max_bytes` bytes is refused with
// StoredFileError::too_large before it is read. With FinalLink::own a file reached through a
// link must belong to this user too (StoredFileError::foreign_owner). Other failures carry the
// system's error.
[[nodiscard]] StoredFileBytes read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                               FinalLink final_link = FinalLink::follow);

// Reads an open file from where it stands to its end, refusing it once it holds more than
// `max_bytes` bytes (StoredFileError::too_large); `size_hint` is the size the caller expects.
[[nodiscard]] StoredFileBytes read_open_file(int fd, std::size_t size_hint, std::size_t max_bytes);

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

// The small files a walk reads for itself (ignore files, git's configuration and pointers): read
// so that nothing planted at their names can hold the walk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmo::walk {

// The most a walk reads of one such file; a larger one counts as unreadable.
inline constexpr std::size_t kSmallFileMaxBytes = std::size_t{64} << 20;

// The whole file `name` in the folder open as `dir_fd` (AT_FDCWD for a path); none when it cannot
// be read, is not a regular file or holds more than kSmallFileMaxBytes. The open never waits: a
// named pipe or a device at the name is refused without a read.
std::optional<std::string> read_small_file(int dir_fd, const char* name);

}  // namespace velmo::walk

// One lock object per stored file for this process, so that read-modify-writes of a file from
// many threads (and, through its lock file, from other processes) run one after another.
#pragma once

#include "storage/file_lock.hpp"

#include <filesystem>

namespace velmo {

// The lock of `file`, made on first use and kept for the life of the process. The same path
// text always gives the same object.
StoredFileLock& shared_file_lock(const std::filesystem::path& file);

}  // namespace velmo

// The lock of a stored file that threads and processes sharing a data directory take around a
// read-modify-write of it, so that no writer puts back a copy older than another's last write.
#pragma once

#include "common/unique_fd.hpp"

#include <filesystem>
#include <mutex>

namespace velmo {

// A BasicLockable (std::lock_guard takes it): a mutex for the threads of this process, then an
// exclusive advisory lock (flock) for other processes, each waited for while someone holds it.
// A writer replaces the stored file whole, so the process lock lives on a file of its own that
// is never replaced: ".<name>.lock" in the same folder (beside a link, not beside the file it
// leads to), made when missing with mode 0600 and never through a link. When that file cannot be
// opened (its folder is missing or read-only) only the mutex is held: the write that follows
// then makes the folder or fails with its own error.
class StoredFileLock {
 public:
  explicit StoredFileLock(const std::filesystem::path& file);
  StoredFileLock(const StoredFileLock&) = delete;
  StoredFileLock& operator=(const StoredFileLock&) = delete;

  void lock();
  void unlock();

 private:
  const std::filesystem::path m_lock_file;
  std::mutex m_mutex;
  UniqueFd m_held;  // the open lock file while the lock is held; guarded by m_mutex
};

}  // namespace velmo

#include "storage/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

fs::path lock_file_of(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().native() + ".lock");
}

// The lock file, locked; an empty descriptor when it cannot be opened or locked.
UniqueFd lock_file(const fs::path& path) {
  // O_NONBLOCK: whatever else may sit at the path, the open does not wait for it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

}  // namespace

StoredFileLock::StoredFileLock(const fs::path& file) : m_lock_file(lock_file_of(file)) {}

void StoredFileLock::lock() {
  m_mutex.lock();
  m_held = lock_file(m_lock_file);
}

void StoredFileLock::unlock() {
  m_held.reset();  // closing the only descriptor of the open file releases its flock
  m_mutex.unlock();
}

}  // namespace velmo
